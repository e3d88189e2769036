// The signed-in user's Quarn session token as the sign-in page delivered it.
// It lives only as long as the request that needs it: it is never written to
// disk, never logged and never kept in the agent state.
#pragma once

#include <string>

#include "http.h"
#include "mcp/records.h"

namespace korvane::mcp {

struct SessionToken {
    std::string text;
    SessionClaims claims;

    // The request with `Authorization: Bearer {text}` added. A token holding
    // a control byte (other than a tab) would break the header, so the
    // request then goes without one, and Quarn answers as for a missing
    // session.
    http::Request authorize(http::Request request) const;

    bool operator==(const SessionToken&) const = default;
};

}  // namespace korvane::mcp
