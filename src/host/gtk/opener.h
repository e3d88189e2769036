// Files opened with the desktop's default application, and links with the
// browser, through the platform's opener, each started on a worker thread
// owned here, so the main thread (and with it every window) never waits for
// an opener to be found and started.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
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
    // The same for a URL that the browser is to show; InvalidArgument for an
    // empty one.
    Status open_url(std::string url);

    // Refuses further files and links; a worker that has not launched yet
    // does not, and every worker is joined.
    void close();

  private:
    // Starts `launch` on a worker of its own unless closed.
    Status start(std::function<void()> launch);

    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };

    std::mutex mutex_;
    bool closed_ = false;
    std::list<Worker> workers_;
};

}  // namespace korvane::host::gtk
