#include "app_config.h"

#include <cstdlib>

namespace korvane {

AppConfig AppConfig::from_environment() {
    AppConfig config;
    auto take = [](const char* name, std::string& slot) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') slot = value;
    };
    take("KORVANE_QUARN_API_ORIGIN", config.api_origin);
    take("KORVANE_QUARN_WEB_ORIGIN", config.web_origin);
    return config;
}

}  // namespace korvane
