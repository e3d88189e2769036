#include "host/gtk/opener.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "platform/platform.h"

namespace korvane::host::gtk {
namespace {

void run(std::stop_token stop, std::function<void()> launch,
         std::shared_ptr<std::atomic<bool>> done) {
    // The application's failure to open a file or a link is not reported.
    try {
        if (!stop.stop_requested()) launch();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "host: the opener failed: %s\n", error.what());
    }
    done->store(true);
}

}  // namespace

FileOpener::~FileOpener() {
    close();
}

Status FileOpener::open(const std::filesystem::path& file) {
    if (file.empty()) return failure(ErrorCode::InvalidArgument, "no file to open");
    // Absolute, so the opener can never read the name as one of its options.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    if (ec) return failure(ErrorCode::InvalidArgument, file.string() + ": " + ec.message());
    return start([file = std::move(absolute)] { (void)platform::open_with_default_app(file); });
}

Status FileOpener::open_url(std::string url) {
    if (url.empty()) return failure(ErrorCode::InvalidArgument, "no link to open");
    return start([url = std::move(url)] { (void)platform::open_in_browser(url); });
}

Status FileOpener::start(std::function<void()> launch) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(closing_error());
    // Workers that have finished are joined here, so they do not pile up.
    workers_.remove_if([](const Worker& worker) { return worker.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back({done, std::jthread(run, std::move(launch), done)});
    } catch (const std::system_error& error) {
        return failure(ErrorCode::Failed, std::string("no worker for the opener: ") + error.what());
    }
    return {};
}

void FileOpener::close() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        workers.swap(workers_);
    }
    // Destroying them asks each to stop and joins it.
}

}  // namespace korvane::host::gtk
