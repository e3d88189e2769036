#include "app_config.h"

#include <cstdio>
#include <cstdlib>

#include "whatwg_url.h"

namespace korvane {

std::optional<std::string> accepted_origin(std::string_view value) {
    if (value.ends_with('/')) value.remove_suffix(1);
    // An origin written as the URL parser writes it back, with nothing but
    // the root path: no credentials, path, query or fragment.
    const std::string root = std::string(value) + "/";
    const auto parts = url::parse_as_written(root);
    if (!parts || !parts->username.empty() || !parts->password.empty() || parts->path != "/" ||
        parts->query || parts->fragment) {
        return std::nullopt;
    }
    if (parts->scheme == "https") return std::string(value);
    const bool loopback =
        parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost";
    if (parts->scheme == "http" && loopback) return std::string(value);
    return std::nullopt;
}

AppConfig AppConfig::from_environment() {
    AppConfig config;
    auto take = [](const char* name, std::string& slot) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return;
        if (auto origin = accepted_origin(value)) {
            slot = std::move(*origin);
            return;
        }
        // The value itself is not echoed: it may carry credentials.
        std::fprintf(stderr,
                     "%s ignored: it must be an https origin, or an http origin on 127.0.0.1, "
                     "[::1] or localhost; using %s\n",
                     name, slot.c_str());
    };
    take("KORVANE_QUARN_API_ORIGIN", config.api_origin);
    take("KORVANE_QUARN_WEB_ORIGIN", config.web_origin);
    return config;
}

}  // namespace korvane
