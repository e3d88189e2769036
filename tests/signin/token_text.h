// Session tokens written as the web app's authentication service writes
// them: header, payload and signature in unpadded URL-safe base64.
#pragma once

#include <string>
#include <string_view>

#include "encoding.h"

namespace korvane::testing {

// A token whose payload is `payload` as written.
inline std::string token_with(std::string_view payload, bool pad = false) {
    return "eyJhbGciOiJub25lIn0." + base64url_encode(payload, pad) + ".c2ln";
}

}  // namespace korvane::testing
