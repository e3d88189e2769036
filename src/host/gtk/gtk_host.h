// The desktop host on GTK 3 and WebKitGTK 4.1.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "host/host.h"

namespace korvane::host::gtk {

// Initialises GTK on the calling thread, which becomes the host's main
// thread. Fails when no display can be opened. One host per process.
Result<std::unique_ptr<Host>> create(std::shared_ptr<const manifest::AppContext> context);

}  // namespace korvane::host::gtk
