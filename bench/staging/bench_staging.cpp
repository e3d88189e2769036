// Staging 10,000 settled small files through the stand-in engine, which takes
// each file as soon as it appears. Two figures:
//   (a) the worker's CPU time per file against `cp -al` of the same tree on
//       the same volume (bar: at most 2x);
//   (b) the worker's wall time against the floor its poll design sets,
//       ceil(N / 512) x poll interval (bar: at most 1.1x).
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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/sync/engine.h"
#include "commands/sync/progress.h"
#include "commands/sync/staging.h"
#include "paths.h"
#include "state.h"

namespace fs = std::filesystem;
namespace engine = korvane::commands::sync;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 10'000;
constexpr int kFolders = 100;
constexpr int kRuns = 3;  // each figure is the median of this many runs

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

bool wait_for(const auto& condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/korvane-bench-staging-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    fs::create_directories(root / "engine");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::unsetenv("KORVANE_API_KEY");
    ::setenv("FAKE_ENGINE_STATE_DIR", (root / "engine").c_str(), 1);
    ::setenv("FAKE_ENGINE_RECORD", (root / "consumed.jsonl").c_str(), 1);
    ::setenv("FAKE_ENGINE_CONFIRMATION_DELAY_MS", "0", 1);

    if (auto made = korvane::paths::init(root / "data" / "cloud.korvane.uploader"); !made) {
        std::fprintf(stderr, "session: %s\n", made.error().c_str());
        return 1;
    }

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
    {
        auto guard = app.lock();
        if (auto started = engine::start_daemon_inner(*guard, config); !started) {
            std::fprintf(stderr, "engine: %s\n", started.error().c_str());
            return 1;
        }
    }
    if (!wait_for(
            [&] {
                auto guard = app.lock();
                return engine::compute_ready(*guard);
            },
            30s)) {
        std::fprintf(stderr, "the engine did not get ready\n");
        return 1;
    }

    fs::path staging;
    {
        auto guard = app.lock();
        staging = *guard->staging_dir;
    }
    const auto seed = engine::enumerate_seed_files(tree);
    const korvane::StagingLimits limits;  // the production settings

    // Each worker run is followed at once by `cp -al` runs of the same tree,
    // so that both figures of a pair see the same load on the machine.
    std::vector<double> worker_cpu;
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
            engine::run_staging_worker(app, std::move(files), staging,
                                       std::make_shared<std::atomic<bool>>(false), limits, true);
            worker_cpu.push_back(thread_cpu_seconds() - cpu_start);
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
    {
        auto guard = app.lock();
        if (guard->engine_child) {
            guard->engine_child->signal(SIGKILL);
            [[maybe_unused]] auto status = guard->engine_child->wait();
            guard->engine_child.reset();
        }
    }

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
    std::printf("worker CPU per file:      %.2f us\n", per_file_worker);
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

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
