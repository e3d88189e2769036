// korvane-uploader: start-up of what exists, then the main window through the
// desktop host until the quit path.
#include <cstdio>
#include <memory>

#include "app_config.h"
#include "host/gtk/gtk_host.h"
#include "manifest/manifest.h"
#include "paths.h"
#include "platform/platform.h"
#include "state.h"

int main() {
    using namespace korvane;
    const AppConfig config = AppConfig::from_environment();
    AppState app(config);
    if (auto data_dir = platform::app_data_dir(); !data_dir) {
        std::fprintf(stderr, "failed to resolve app data directory: %s\n",
                     data_dir.error().c_str());
    } else if (auto session = paths::init(*data_dir); !session) {
        std::fprintf(stderr, "failed to create session directory: %s\n", session.error().c_str());
    } else {
        paths::touch_heartbeat();
    }

    auto context = manifest::build_app_context(manifest::embedded_assets(), config);
    if (!context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     context.error().c_str());
        return 101;
    }
    auto host =
        host::gtk::create(std::make_shared<const manifest::AppContext>(std::move(*context)));
    if (!host) {
        std::fprintf(stderr, "error while running application: %s\n", host.error().c_str());
        return 1;
    }
    return (*host)->run({}, [](host::Host&) { paths::remove_session_dir(); });
}
