/*
 * Scans each byte of the built "Bearer " value; one below 0x20 other than tab, or 0x7F, returns
 * the request unchanged.
 */
#include "mcp/token.h"

namespace korvane::mcp {

http::Request SessionToken::authorize(http::Request request) const {
    std::string value = "Bearer " + text;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return request;
    }
    request.authorization = std::move(value);
    return request;
}

}  // namespace korvane::mcp
