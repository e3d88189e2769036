// Staging through the stand-in engine, which takes each file as soon as it
// appears. First 10,000 settled small files, two figures:
//   (a) the worker's CPU time per file against `cp -al` of the same tree on
//       the same volume (bar: at most 2x);
//   (b) the worker's wall time against the floor its poll design sets,
//       ceil(N / 512) x poll interval (bar: at most 1.1x).
// Then (c) what a drop costs against the bytes of its paths, for a tree of
// 1,900 levels with a file on each and for 100,000 files with 246-byte
// names: how long the drop command takes to answer (bar: 0.5 s for the deep
// tree), the process's peak memory from the drop until the engine has taken
// every file (bar: 3 x the bytes of the source and staging paths + 16 MiB),
// and, for the deep tree, how long the exit takes in the middle of staging it
// (bar: 5 s). Each drop runs in a process of its own, so that its peak is
// its own.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/sync.h"
#include "commands/sync/engine.h"
#include "commands/sync/progress.h"
#include "commands/sync/sources.h"
#include "commands/sync/staging.h"
#include "commands/sync/state_machine.h"
#include "mcp/state.h"
#include "paths.h"
#include "shell/exit.h"
#include "state.h"

namespace fs = std::filesystem;
namespace engine = korvane::commands::sync;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 10'000;
constexpr int kFolders = 100;
constexpr int kRuns = 3;  // each figure is the median of this many runs

// CPU seconds of the calling thread spent in the kernel.
double thread_system_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds (user + system) that `cp -al from to` takes.
double cp_al_seconds(const fs::path& from, const fs::path& to) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/cp", "cp", "-al", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cp -al failed\n");
        std::exit(1);
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

// Lines of a growing file, read on from where the last count ended.
class LineCount {
  public:
    explicit LineCount(fs::path file) : file_(std::move(file)) {}
    std::size_t now() {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return lines_;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset_)) > 0; offset_ += n) {
            lines_ += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        }
        ::close(fd);
        return lines_;
    }

  private:
    fs::path file_;
    off_t offset_ = 0;
    std::size_t lines_ = 0;
};

bool wait_for(const auto& condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// ---- (c) What a drop costs ------------------------------------------------

constexpr int kDeepLevels = 1'900;
constexpr int kWideFiles = 100'000;
constexpr std::size_t kWideNameBytes = 246;

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) &&
            line[std::strlen(key)] == ':') {
            return std::stoull(line.substr(std::strlen(key) + 1));
        }
    }
    return 0;
}

// The peak resident size starts again from the present one.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// A settled file below an open folder.
void settled_file_at(int dir, const std::string& name, const std::string& content) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) std::exit(1);
    const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::futimens(fd, an_hour_ago);
    ::close(fd);
}

// 1,900 folders, one inside the other, with a file on each level.
void make_deep_tree(const fs::path& top) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kDeepLevels; ++level) {
        settled_file_at(fd, "f.dat", "level " + std::to_string(level) + "\n");
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// 100,000 files with names of 246 bytes in one folder.
void make_wide_tree(const fs::path& top) {
    fs::create_directories(top);
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int n = 0; n < kWideFiles; ++n) {
        std::string name = std::to_string(n);
        name.insert(0, 8 - name.size(), '0');
        name.append(kWideNameBytes - name.size() - 4, 'n');
        name += ".dat";
        settled_file_at(fd, name, "sample " + std::to_string(n) + "\n");
    }
    ::close(fd);
}

// The bytes of a drop's paths: each file's source path and the path it is
// staged at.
std::uint64_t g_path_bytes = 0;
std::size_t g_tree_prefix = 0;    // bytes of the dropped folder's parent and "/"
std::size_t g_staging_bytes = 0;  // bytes of the staging folder and "/"

int count_path(const char* path, const struct stat*, int type, FTW*) {
    if (type != FTW_F) return 0;
    const std::size_t source = std::strlen(path);
    g_path_bytes += source + g_staging_bytes + (source - g_tree_prefix);
    return 0;
}

std::uint64_t path_bytes(const fs::path& tree, const fs::path& staging) {
    g_path_bytes = 0;
    g_tree_prefix = tree.parent_path().native().size() + 1;
    g_staging_bytes = staging.native().size() + 1;
    ::nftw(tree.c_str(), count_path, 32, FTW_PHYS);
    return g_path_bytes;
}

// This process's session, with the stand-in engine's start records and its
// record of what it uploaded under `work`.
bool begin_session(const fs::path& root, const fs::path& work) {
    fs::create_directories(work / "engine");
    ::setenv("FAKE_ENGINE_STATE_DIR", (work / "engine").c_str(), 1);
    ::setenv("FAKE_ENGINE_RECORD", (work / "consumed.jsonl").c_str(), 1);
    if (auto made = korvane::paths::init(root / "data" / "cloud.korvane.uploader"); !made) {
        std::fprintf(stderr, "session: %s\n", made.error().c_str());
        return false;
    }
    return true;
}

// Starts the stand-in engine for `app` and waits until it is ready; the
// staging folder.
std::optional<fs::path> start_engine(const korvane::AppState& app) {
    {
        auto guard = app.lock();
        if (auto started = engine::start_daemon_inner(*guard, app.config()); !started) {
            std::fprintf(stderr, "engine: %s\n", started.error().c_str());
            return std::nullopt;
        }
    }
    if (!wait_for(
            [&] {
                auto guard = app.lock();
                return engine::compute_ready(*guard);
            },
            30s)) {
        std::fprintf(stderr, "the engine did not get ready\n");
        return std::nullopt;
    }
    auto guard = app.lock();
    return *guard->staging_dir;
}

void stop_engine(const korvane::AppState& app) {
    auto guard = app.lock();
    if (!guard->engine_child) return;
    guard->engine_child->signal(SIGKILL);
    [[maybe_unused]] auto status = guard->engine_child->wait();
    guard->engine_child.reset();
}

// One drop in this process: "deep" or "wide" until the engine has taken
// every file, or "deep-exit", which exits in the middle of staging.
int run_drop(const fs::path& root, const std::string& which) {
    const fs::path work = root / ("drop-" + which);
    if (!begin_session(root, work)) return 1;
    korvane::AppConfig config;
    config.program_dir = fs::read_symlink("/proc/self/exe").parent_path();
    // Shorter looks than the application's: the engine takes files faster.
    config.staging.poll_interval = 50ms;
    korvane::AppState app(config);
    const auto staging = start_engine(app);
    if (!staging) return 1;
    // The state machine lists the staging folder as in the application.
    std::jthread ticker([app = app.borrowed()](std::stop_token stop) {
        engine::run_state_machine_ticker(app, app.config().ticker_period, stop);
    });

    const bool deep = which != "wide";
    const fs::path tree = root / "trees" / (deep ? "deep" : "wide");
    const std::size_t files = deep ? kDeepLevels : kWideFiles;

    reset_peak();
    const std::uint64_t before = status_kib("VmRSS");
    const auto asked = std::chrono::steady_clock::now();
    auto queued = engine::copy_to_daemon(app, {tree.string()});
    const double answer =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (!queued || *queued != files) {
        std::fprintf(stderr, "the drop queued %s\n",
                     queued ? std::to_string(*queued).c_str() : queued.error().message.c_str());
        return 1;
    }

    LineCount taken(work / "consumed.jsonl");
    if (which == "deep-exit") {
        // In the middle of staging: a hundred files taken, the rest to come.
        wait_for([&] { return taken.now() >= 100; }, 120s);
        korvane::mcp::McpState mcp;
        const auto exiting = std::chrono::steady_clock::now();
        korvane::shell::exit_cleanup(app, mcp);
        const double exit_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - exiting).count();
        const bool ended = app.staging_workers().join_until(std::chrono::steady_clock::now() + 10s);
        std::printf("    exit in the middle of the 1,900-level drop: %.3f s (bar 5 s): %s%s\n",
                    exit_s, exit_s <= 5.0 ? "ok" : "OVER",
                    ended ? "" : "; a worker was still running 10 s later");
        return 0;
    }

    const bool all_taken = wait_for([&] { return taken.now() >= files; }, 600s);
    const bool ended = app.staging_workers().join_until(std::chrono::steady_clock::now() + 60s);
    const std::uint64_t peak = status_kib("VmHWM") * 1024;
    std::optional<std::string> error;
    {
        auto guard = app.lock();
        error = guard->staging_error;
    }
    ticker.request_stop();
    ticker.join();
    stop_engine(app);
    if (!all_taken || !ended || error) {
        std::fprintf(stderr, "the %s drop did not complete: %s\n", which.c_str(),
                     error.value_or("timeout").c_str());
        return 1;
    }
    const std::uint64_t paths = path_bytes(tree, *staging);
    const double bar = 3.0 * mib(paths) + 16.0;
    std::printf(
        "    %-22s %7zu files, paths %6.1f MiB: answer %.3f s%s, peak %6.1f MiB "
        "(%+.1f over the %.1f before) against %.1f MiB: %s\n",
        deep ? "1,900 levels" : "100,000 246-byte names", files, mib(paths), answer,
        deep ? (answer <= 0.5 ? " (bar 0.5 s: ok)" : " (bar 0.5 s: OVER)") : "", mib(peak),
        mib(peak) - mib(before * 1024), mib(before * 1024), bar, mib(peak) <= bar ? "ok" : "OVER");
    return 0;
}

// Runs one drop in a new process of this program.
bool drop_in_own_process(const fs::path& root, const char* which) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "bench_staging", "--drop", root.c_str(), which,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void environment_for(const fs::path& root) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::unsetenv("KORVANE_API_KEY");
    ::setenv("FAKE_ENGINE_CONFIRMATION_DELAY_MS", "0", 1);
}

}  // namespace

namespace {

// Figures (a) and (b), in this process.
int link_figures(const fs::path& root) {
    if (!begin_session(root, root)) return 1;

    // The tree: settled small files in a hundred folders, on the same volume
    // as the staging folder.
    const fs::path tree = root / "tree" / "run";
    const auto settled = fs::file_time_type::clock::now() - 1h;
    for (int n = 0; n < kFiles; ++n) {
        const fs::path file =
            tree / ("d" + std::to_string(n % kFolders)) / ("f" + std::to_string(n) + ".dat");
        if (n < kFolders) fs::create_directories(file.parent_path());
        std::ofstream(file) << "sample " << n << " of a settled acquisition run\n";
        fs::last_write_time(file, settled);
    }

    korvane::AppConfig config;
    config.program_dir = fs::read_symlink("/proc/self/exe").parent_path();
    korvane::AppState app(config);
    const auto started = start_engine(app);
    if (!started) return 1;
    const fs::path staging = *started;
    auto seed = engine::enumerate_seed_files(tree);
    // Weighed, as the commands weigh a selection before they hand it over.
    (void)engine::CostModel::for_staging(staging).weigh(seed);
    const korvane::StagingLimits limits;  // the production settings

    // Each worker run is followed at once by `cp -al` runs of the same tree,
    // so that both figures of a pair see the same load on the machine.
    std::vector<double> worker_cpu;
    std::vector<double> worker_system;
    std::vector<double> worker_wall;
    std::vector<double> cp_cpu;
    std::vector<double> cpu_ratio;
    for (int run = 1; run <= kRuns; ++run) {
        {
            auto guard = app.lock();
            guard->manual_pending = kFiles;
        }
        // The worker owns its list, as the commands hand it over.
        std::vector<engine::SeedFile> files = seed;
        std::thread([&] {
            const auto wall_start = std::chrono::steady_clock::now();
            const double cpu_start = thread_cpu_seconds();
            const double system_start = thread_system_seconds();
            engine::run_staging_worker(app, std::move(files), staging,
                                       std::make_shared<std::atomic<bool>>(false), limits, true);
            worker_cpu.push_back(thread_cpu_seconds() - cpu_start);
            worker_system.push_back(thread_system_seconds() - system_start);
            worker_wall.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start)
                    .count());
        }).join();
        const bool all_taken = wait_for(
            [&] { return lines_in(root / "consumed.jsonl") >= std::size_t{kFiles} * run; }, 120s);
        std::optional<std::string> error;
        {
            auto guard = app.lock();
            error = guard->staging_error;
        }
        if (!all_taken || error) {
            std::fprintf(stderr, "staging did not complete: %s\n",
                         error.value_or("timeout").c_str());
            return 1;
        }
        std::vector<double> copies;
        for (int k = 0; k < kRuns; ++k) {
            const fs::path copy = root / ("cp-al-" + std::to_string(k));
            copies.push_back(cp_al_seconds(tree, copy));
            fs::remove_all(copy);
        }
        cp_cpu.push_back(median(copies));
        cpu_ratio.push_back(worker_cpu.back() / cp_cpu.back());
    }
    stop_engine(app);
    korvane::paths::remove_session_dir();

    const double per_file_worker = median(worker_cpu) / kFiles * 1e6;
    const double per_file_cp = median(cp_cpu) / kFiles * 1e6;
    const double batches = std::ceil(static_cast<double>(kFiles) / engine::kMaxStagedFiles);
    const double floor_s = batches * std::chrono::duration<double>(limits.poll_interval).count();
    const double ratio = median(cpu_ratio);
    const double wall_ratio = median(worker_wall) / floor_s;

    std::printf(
        "files staged:             %d (settled, hard-linked, one volume); medians of %d "
        "runs\n",
        kFiles, kRuns);
    std::printf("worker CPU per file:      %.2f us (%.2f us in the kernel)\n", per_file_worker,
                median(worker_system) / kFiles * 1e6);
    std::printf("cp -al CPU per file:      %.2f us\n", per_file_cp);
    std::printf("(a) CPU ratio:            %.2fx (bar 2x): %s  [pairs:", ratio,
                ratio <= 2.0 ? "ok" : "OVER");
    for (double r : cpu_ratio)
        std::printf(" %.2f", r);
    std::printf("]\n");
    std::printf("worker wall time:         %.3f s\n", median(worker_wall));
    std::printf("poll floor:               %.3f s (%d batches x %.1f s)\n", floor_s,
                static_cast<int>(batches),
                std::chrono::duration<double>(limits.poll_interval).count());
    std::printf("(b) wall ratio:           %.3fx (bar 1.1x): %s\n", wall_ratio,
                wall_ratio <= 1.1 ? "ok" : "OVER");
    return 0;
}

}  // namespace

// With no argument: every figure. "--links" gives (a) and (b) alone,
// "--drops" (c) alone; "--drop ROOT WHICH" is one drop of (c), in the
// process the bench starts for it.
int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--drop") return run_drop(argv[2], argv[3]);
    const std::string_view only = argc == 2 ? argv[1] : "";

    char pattern[] = "/tmp/korvane-bench-staging-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    environment_for(root);

    int status = only == "--drops" ? 0 : link_figures(root);
    if (status == 0 && only != "--links") {
        make_deep_tree(root / "trees" / "deep");
        make_wide_tree(root / "trees" / "wide");
        std::printf(
            "(c) what a drop costs (peak: the process's, from the drop until the engine "
            "has taken every file):\n");
        for (const char* which : {"deep", "wide", "deep-exit"}) {
            if (!drop_in_own_process(root, which)) status = 1;
        }
    }

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
