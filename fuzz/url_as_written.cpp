// Whether a URL is sent exactly as written (`url::parse_as_written`,
// `internal::sent_as_written`), and what that means for the route proxy: a
// path that the proxy lets through as a read is either refused before
// sending or goes on the wire byte for byte as it was matched.
//
// An input that starts with "http" is a URL. Any other input is a path given
// to the proxy with GET, under the internal API's base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app_config.h"
#include "mcp/internal.h"
#include "mcp/proxy.h"
#include "support/fuzz.h"
#include "whatwg_url.h"

namespace {

namespace url = korvane::url;
namespace internal = korvane::mcp::internal;
namespace proxy = korvane::mcp::proxy;

// The URL its parts spell, in the serialiser's own order.
std::string written(const url::Parts& parts) {
    std::string out = parts.scheme + "://";
    if (!parts.username.empty() || !parts.password.empty()) {
        out += parts.username;
        if (!parts.password.empty()) out += ":" + parts.password;
        out += "@";
    }
    out += parts.host;
    if (parts.port) out += ":" + std::to_string(*parts.port);
    out += parts.path;
    if (parts.query) out += "?" + *parts.query;
    if (parts.fragment) out += "#" + *parts.fragment;
    return out;
}

void check_url(std::string_view text) {
    const auto parts = url::parse_as_written(text);
    const auto sent = internal::sent_as_written(text);
    KORVANE_FUZZ_CHECK(parts.has_value() == sent.has_value(), "one verdict");
    if (!parts) return;
    KORVANE_FUZZ_CHECK(written(*parts) == text, "the parts spell the text");
    KORVANE_FUZZ_CHECK(*sent == text, "sent as written");
    KORVANE_FUZZ_CHECK(parts->path.starts_with('/'), "a path from the root");
    KORVANE_FUZZ_CHECK(!parts->host.empty(), "a host");
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only characters that no URL parser rewrites in a path: unreserved ones,
// sub-delimiters, ":", "@", "/" and complete percent escapes.
bool ordinary(std::string_view path) {
    constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKept.find(c) != std::string_view::npos) continue;
        if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) continue;
        return false;
    }
    return true;
}

void check_proxied(std::string_view path) {
    static const korvane::AppConfig kConfig;
    if (!proxy::check_before_send("GET", path, kConfig.web_origin)) return;
    const auto effect = proxy::effect_of("GET", path);
    KORVANE_FUZZ_CHECK(effect && *effect != proxy::Effect::Write, "only a read passes");

    const std::string full = internal::base(kConfig) + std::string(path);
    const auto sent = internal::sent_as_written(full);
    if (ordinary(path)) KORVANE_FUZZ_CHECK(sent.has_value(), "an ordinary path is sent");
    if (!sent) return;
    KORVANE_FUZZ_CHECK(*sent == full, "sent byte for byte");
    const auto parts = url::parse_as_written(*sent);
    KORVANE_FUZZ_CHECK(parts &&
                           parts->path == std::string(internal::kBasePath) + std::string(path) &&
                           !parts->query && !parts->fragment,
                       "the path on the wire is the path that was matched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvane::fuzz::as_text(data, size);
    if (text.starts_with("http")) {
        check_url(text);
    } else {
        check_proxied(text);
    }
    return 0;
}
