// quarn_fake: a local Quarn for demos and end-to-end tests: the laboratory
// API under /v0, and the web app (its sign-in page at "/" and its internal
// API under /sections/data/api) for one user. Prints its origin on standard
// output and serves until SIGTERM or SIGINT. The request log holds one JSON
// line per request, with the Authorization and Cookie values redacted.
//
//   quarn_fake [--host H] [--port N] [--log FILE] [--key KEY]
//              [--active-project ID | --no-active-project] [--paused]
//              [--title T] [--laboratory-code C]
//              [--user-email E] [--user-password P]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "quarn_fake.h"
#include "web_app.h"

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "quarn_fake: %s\n", message);
    std::fprintf(stderr,
                 "usage: quarn_fake [--host H] [--port N] [--log FILE] [--key KEY]\n"
                 "                  [--active-project ID | --no-active-project] [--paused]\n"
                 "                  [--title T] [--laboratory-code C]\n"
                 "                  [--user-email E] [--user-password P]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using korvane::testing::FakeRequest;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string log_path;
    korvane::testing::Laboratory lab;
    lab.active_project = "QRN-PRJ-0042";
    std::string title = "Demo project";
    std::string code = "LAB-DEMO";
    korvane::testing::WebUser user;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--no-active-project") {
            lab.active_project.reset();
        } else if (arg == "--paused") {
            lab.paused = true;
        } else if (arg == "--host" || arg == "--port" || arg == "--log" || arg == "--key" ||
                   arg == "--active-project" || arg == "--title" || arg == "--laboratory-code" ||
                   arg == "--user-email" || arg == "--user-password") {
            if ((v = value()) == nullptr) return usage(("missing value for " + arg).c_str());
            if (arg == "--host") host = v;
            if (arg == "--port") {
                try {
                    port = std::stoi(v);
                } catch (...) {
                    return usage("the port is not a number");
                }
            }
            if (arg == "--log") log_path = v;
            if (arg == "--key") lab.key = v;
            if (arg == "--active-project") lab.active_project = v;
            if (arg == "--title") title = v;
            if (arg == "--laboratory-code") code = v;
            if (arg == "--user-email") user.email = v;
            if (arg == "--user-password") user.password = v;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (lab.active_project) {
        lab.projects[*lab.active_project] = {
            {"id", *lab.active_project}, {"title", title}, {"laboratoryCode", code}};
    }

    // Serving threads inherit this mask, so only sigwait below sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::ofstream log;
    if (!log_path.empty()) {
        log.open(log_path, std::ios::app);
        if (!log) return usage(("cannot open " + log_path).c_str());
    }
    std::mutex log_mutex;

    try {
        korvane::testing::QuarnFake fake(host, port);
        serve_laboratory(fake, lab);
        const korvane::testing::WebApp web_app(fake, user);
        fake.on_request([&](const FakeRequest& request, int status) {
            if (!log.is_open()) return;
            // No key, token or session cookie lands in a file.
            const nlohmann::json line = korvane::testing::redacted(request, status);
            std::lock_guard lock(log_mutex);
            log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
                << std::flush;
        });
        std::cout << fake.origin() << std::endl;

        int received = 0;
        sigwait(&stop_signals, &received);
        fake.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarn_fake: %s\n", e.what());
        return 1;
    }
    return 0;
}
