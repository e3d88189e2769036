/*
 * Starts the application. It reads the configuration from the environment, builds the application
 * context on a thread with a large stack, creates the GTK host from it, points the host's command
 * and menu events at the shell, and runs the host with a setup step and an exit clean-up step. It
 * then stops the threads it owns. Failures before the host runs return 101 for the context and 1
 * for the host; otherwise the host's status is returned.
 */
#include "application.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app_config.h"
#include "host/gtk/gtk_host.h"
#include "manifest/manifest.h"
#include "mcp/state.h"
#include "shell/command_table.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "state.h"
#include "thread_group.h"

namespace korvane {
namespace {

using ContextResult = std::expected<manifest::AppContext, std::string>;

// Builds the application context on a thread with an 8 MiB stack and waits
// for it; none when that thread cannot be created.
std::optional<ContextResult> build_context_on_large_stack(const AppConfig& config) {
    // The thread writes into this record on the caller's stack; the join before it is read keeps
    // the record alive for the thread's whole life.
    struct Job {
        const AppConfig* config;
        std::optional<ContextResult> result;
    } job{&config, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8 * 1024 * 1024 = 8,388,608 bytes, the 8MiB that the failure message names.
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            job->result = manifest::build_app_context(manifest::embedded_assets(), *job->config);
            return nullptr;
        },
        &job);
    // Destroying the attributes once the create call has returned does not affect the thread it
    // created.
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return job.result;
}

}  // namespace

int run_application(const ApplicationHooks& hooks) {
    const AppConfig config = AppConfig::from_environment();
    mcp::McpState agent_state;
    AppState app(config);
    shell::TaskPool tasks;
    ThreadGroup threads;  // the shell's background threads and the agent servers

    auto context = build_context_on_large_stack(config);
    if (!context) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }
    // The thread ran, but building the context returned an error.
    if (!*context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     context->error().c_str());
        return 101;
    }
    auto host =
        host::gtk::create(std::make_shared<const manifest::AppContext>(std::move(**context)));
    if (!host) {
        std::fprintf(stderr, "error while running application: %s\n", host.error().message.c_str());
        return 1;
    }
    const shell::CommandContext commands{.app = app,
                                         .mcp = agent_state,
                                         .tasks = &tasks,
                                         .host = host->get(),
                                         .threads = &threads,
                                         .server_options = {}};
    (*host)->set_command_handler(
        [&commands](host::CommandCall& call) { return shell::dispatch_command(commands, call); });
    (*host)->set_menu_handler([&commands, &host](const std::string& id) {
        shell::handle_menu_event(commands, **host, id);
    });
    const int status = (*host)->run(
        [&](host::Host& h) {
            // The test hook sees the host only when setup succeeded.
            auto ready = shell::setup_app(commands, h, threads);
            if (ready && hooks.started) hooks.started(h, threads);
            return ready;
        },
        [&](host::Host&) { shell::exit_cleanup(app, agent_state); });
    if (!shell::stop_owned_threads(threads, tasks, app, config.exit_thread_grace)) {
        // Something still runs (a command hung on the network, say): exit
        // never waits for it. Nothing of this run needs a destructor any more.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace korvane
