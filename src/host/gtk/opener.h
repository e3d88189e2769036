// Files opened with the desktop's default application through the
// platform's opener, each started on a worker thread owned here, so the main
// thread (and with it every window) never waits for an opener to be found
// and started.
#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/host.h"

namespace korvane::host::gtk {

class FileOpener {
  public:
    FileOpener() = default;
    // Joins the workers (close()).
    ~FileOpener();
    FileOpener(const FileOpener&) = delete;
    FileOpener& operator=(const FileOpener&) = delete;

    // Hands `file` to a worker and returns. Whether an application then
    // opens it is not reported. Fails with Closing once closed,
    // InvalidArgument for an empty path and Failed when no worker starts.
    Status open(const std::filesystem::path& file);

    // Refuses further files; a worker that has not launched yet does not,
    // and every worker is joined.
    void close();

  private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };

    std::mutex mutex_;
    bool closed_ = false;
    std::list<Worker> workers_;
};

}  // namespace korvane::host::gtk
