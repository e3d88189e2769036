// The desktop application as `main` runs it. Start-up order: the two shared
// states (agent state first), the command table, the application context
// (built on its own 8 MiB thread), then the desktop host's event loop, whose
// setup hook brings up everything that needs a running application; at the
// end the exit clean-up and the end of the threads the application owns.
#pragma once

#include <functional>

namespace korvane {

class ThreadGroup;
namespace host {
class Host;
}

struct ApplicationHooks {
    // Called on the main thread once the setup hook has succeeded. Threads it
    // starts belong to `threads`, which the exit asks to stop. None in the
    // application itself; test drivers use it.
    std::function<void(host::Host& host, ThreadGroup& threads)> started;
};

// Runs the application until it quits and returns its exit status. When a
// thread outlives the exit's bounds (a command hung on the network, say),
// the process ends here without waiting for it.
int run_application(const ApplicationHooks& hooks = {});

}  // namespace korvane
