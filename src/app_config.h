// Settings fixed for the life of the process: Quarn's origins, the program
// directory and every interval or deadline of the controller. Production uses
// the defaults (and two environment overrides); tests pass their own, so the
// paths that wait seconds or minutes run in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The moments at which staging lets a test look at what was dropped: just
// before the walk opens a folder of a drop to list it (the dropped folder
// first), just before a worker opens a source, and after each piece of a copy.
enum class StagingPoint { Listing, Opening, Copying };

// A staging worker's settings; both kinds of worker receive the same values.
struct StagingLimits {
    std::optional<std::uint64_t> free_bytes_override;
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds stall_grace{600'000};
    std::chrono::milliseconds missing_grace{5'000};
    std::uint64_t budget = 10'737'418'240ULL;  // 10 GiB
    bool hard_links = true;
    // Empty in the application. A test's hook in the walk and between the
    // walk and the copy: it may change the source there as another program
    // could.
    std::function<void(StagingPoint, const std::filesystem::path&)> probe;
};

// The steps of an engine start at which a test may end the application: the
// process exists but is not recorded yet; it is recorded but waits for the
// go-ahead; it runs the engine program but nothing of the start is logged yet.
enum class EngineStartPoint { Created, Recorded, Running };

// The sign-in window's waits (agent access).
struct SignInSettings {
    // How long one token request waits for the page's answer.
    std::chrono::milliseconds answer_wait{15'000};
    // The life a usable session token must have left.
    std::chrono::milliseconds usable_for{25'000};
    // The watcher asks the window this often, for at most this long.
    std::chrono::milliseconds watch_interval{2'000};
    std::chrono::milliseconds watch_limit{300'000};
};

struct AppConfig {
    // The laboratory API's origin; requests go to {origin}/v0/...
    std::string api_origin = "https://api.quarn.korvane.cloud";
    // The web app's origin (sign-in window, internal API, browser-open scope).
    std::string web_origin = "https://app.quarn.korvane.cloud";
    // The help site's origin (browser-open scope, help dialog).
    std::string help_origin = "https://help.korvane.cloud";
    std::string support_address = "support@korvane.cloud";

    // The laboratory API, for the uploader's commands and the agent tools.
    std::chrono::milliseconds api_connect_timeout{10'000};
    std::chrono::milliseconds api_total_timeout{30'000};
    // The web app's internal API, as the signed-in user.
    std::chrono::milliseconds internal_connect_timeout{10'000};
    std::chrono::milliseconds internal_total_timeout{25'000};
    SignInSettings sign_in;
    // How long an agent call that needs the user's confirmation waits for it
    // before it is refused.
    std::chrono::milliseconds approval_wait{60'000};

    // Where the shipped programs are looked for; none means the directory of
    // the running executable.
    std::optional<std::filesystem::path> program_dir;

    // Engine control.
    // Empty in the application. A test's hook at each step of an engine start,
    // with the new process's id: the test may end the process there.
    std::function<void(EngineStartPoint, std::uint32_t)> engine_start_probe;
    std::chrono::milliseconds engine_stop_grace{3'000};  // SIGTERM, then SIGKILL
    std::chrono::milliseconds engine_stop_poll{100};
    std::chrono::milliseconds restart_wait{8'000};  // stop_sync waits for a restart
    std::chrono::milliseconds restart_wait_poll{20};
    std::chrono::milliseconds ticker_period{500};
    std::chrono::milliseconds exit_handover{5'000};  // exit waits for a restarting command
    // Empty in the application. A test's hook while the exit removes the
    // session: everything in it has gone, the folder itself not yet.
    std::function<void()> session_removal_probe;
    // After the exit clean-up, the longest wait for background threads and
    // command tasks to end before the process ends without them.
    std::chrono::milliseconds exit_thread_grace{250};
    // An engine that keeps exiting before it is ready is restarted at once the
    // first time, then after base, 2 x base, ... up to cap.
    std::chrono::milliseconds restart_backoff_base{1'000};
    std::chrono::milliseconds restart_backoff_cap{60'000};
    std::chrono::milliseconds heartbeat_interval{30'000};

    // Upload-rate measurement: the engine's byte counter is read at most once
    // per `rate_read_every`; samples younger than `rate_window` (inclusive)
    // count, and a rate is shown once they span at least `rate_min_span`.
    std::chrono::milliseconds rate_read_every{1'000};
    std::chrono::milliseconds rate_window{15'000};
    std::chrono::milliseconds rate_min_span{2'000};

    // Staging workers started by the commands, and the free-bytes figure the
    // commands themselves read (none asks the volume).
    StagingLimits staging;
    std::optional<std::uint64_t> free_bytes_override;

    // Start-up key load.
    int key_load_attempts = 5;
    std::chrono::milliseconds key_load_spacing{6'000};

    // Defaults, with KORVANE_QUARN_API_ORIGIN and KORVANE_QUARN_WEB_ORIGIN
    // (when set and not empty) replacing the built-in origins. An override is
    // taken only when it is an https origin, or an http origin on a loopback
    // host (127.0.0.1, [::1], localhost), so a key or session token never
    // travels in clear text to another machine; any other value is ignored
    // with one line on standard error naming the variable.
    static AppConfig from_environment();
};

// The origin that `value` names ("scheme://host[:port]", one trailing "/"
// allowed and dropped) when it is an https origin or an http origin on a
// loopback host; none otherwise.
std::optional<std::string> accepted_origin(std::string_view value);

}  // namespace korvane
