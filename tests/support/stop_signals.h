// SIGTERM and SIGINT kept for one waiting call: harness programs block them
// before starting threads (which inherit the mask), then wait for either and
// take their own exit path.
#pragma once

#include <signal.h>

namespace korvane::testing {

class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    // Returns the signal that arrived.
    int wait() const {
        int received = 0;
        sigwait(&set_, &received);
        return received;
    }

  private:
    sigset_t set_{};
};

}  // namespace korvane::testing
