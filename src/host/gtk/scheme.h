// The own scheme: the embedded page served to the web views.
#pragma once

#include <webkit2/webkit2.h>

#include "manifest/manifest.h"

namespace korvane::host::gtk {

// Registers "korvane" with `web_context` as a secure scheme whose requests
// for the own origin are answered from `context`'s embedded assets with
// their headers (the Content-Security-Policy among them), and every other
// request with "not found". `context` must outlive `web_context`.
void register_own_scheme(WebKitWebContext* web_context, const manifest::AppContext& context);

}  // namespace korvane::host::gtk
