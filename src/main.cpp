// korvane-uploader: for now, start-up of what exists and a clean exit.
#include <cstdio>

#include "app_config.h"
#include "paths.h"
#include "platform/platform.h"
#include "state.h"

int main() {
    korvane::AppState app(korvane::AppConfig::from_environment());
    auto data_dir = korvane::platform::app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "failed to resolve app data directory: %s\n", data_dir.error().c_str());
        return 0;
    }
    if (auto session = korvane::paths::init(*data_dir); !session) {
        std::fprintf(stderr, "failed to create session directory: %s\n", session.error().c_str());
        return 0;
    }
    korvane::paths::touch_heartbeat();
    korvane::paths::remove_session_dir();
    return 0;
}
