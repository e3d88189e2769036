// Cost of one progress poll as the engine logs grow: the page polls every
// second for as long as the application runs, so a poll must not get slower
// with the size of the logs. Each poll also counts a full staging folder
// (512 files).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/sync.h"
#include "proc.h"
#include "state.h"

namespace fs = std::filesystem;
namespace engine = korvane::commands::sync;

namespace {

constexpr int kStagedFiles = 512;
constexpr int kCallsPerSize = 3000;

fs::path g_root;
std::map<std::int64_t, double> g_median_us;

void write_log(const fs::path& path, std::uint64_t bytes, const char* pattern) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t written = 0;
    char line[128];
    for (std::uint64_t i = 0; written < bytes; ++i) {
        const int n = std::snprintf(line, sizeof line, pattern, static_cast<unsigned long long>(i));
        out.write(line, n);
        written += static_cast<std::uint64_t>(n);
    }
}

// A state as it is mid-upload: engine running and ready, a full staging
// folder, logs of the given size written by this engine.
struct Fixture {
    korvane::AppState app;

    explicit Fixture(std::int64_t megabytes) {
        const fs::path dir = g_root / (std::to_string(megabytes) + "MB");
        const fs::path staging = dir / "staging";
        fs::create_directories(staging / "run7");
        for (int i = 0; i < kStagedFiles; ++i) {
            std::ofstream(staging / "run7" / ("file_" + std::to_string(i) + ".h5")) << "data";
        }
        const std::uint64_t bytes = static_cast<std::uint64_t>(megabytes) * 1'000'000;
        write_log(dir / "engine.stdout.log", bytes,
                  "2024-05-01T12:00:00Z INFO handling file: run7/file_%llu.h5\n");
        write_log(dir / "engine.stderr.log", bytes,
                  "2024-05-01T12:00:00Z WARN retrying part %llu after a slow response\n");

        auto child = korvane::proc::Child::spawn("/bin/sleep", {"3600"});
        if (!child) throw std::runtime_error(child.error());
        auto guard = app.lock();
        guard->session_paths = korvane::SessionPaths{
            .session_dir = dir,
            .staging = staging,
            .stubs = dir / "stubs",
            .config = dir / "config",
            .engine_stdout_log = dir / "engine.stdout.log",
            .engine_stderr_log = dir / "engine.stderr.log",
        };
        guard->staging_dir = staging;
        guard->engine_child = std::move(*child);
        guard->engine_ready = true;
        guard->engine_started_at = std::chrono::steady_clock::now();
        guard->files_total = kStagedFiles;
        guard->rate_samples = {{std::chrono::steady_clock::now(), 1'000'000}};
    }

    ~Fixture() {
        auto guard = app.lock();
        guard->engine_child->signal(SIGKILL);
        [[maybe_unused]] auto ignored = guard->engine_child->wait();
    }
};

void BM_GetDaemonProgress(benchmark::State& state) {
    const std::int64_t megabytes = state.range(0);
    Fixture fixture(megabytes);
    // One poll before timing, so both sizes start with warm caches.
    benchmark::DoNotOptimize(engine::get_daemon_progress(fixture.app));

    std::vector<double> micros;
    micros.reserve(kCallsPerSize);
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        auto progress = engine::get_daemon_progress(fixture.app);
        const auto took = std::chrono::steady_clock::now() - begun;
        benchmark::DoNotOptimize(progress);
        if (progress.queued != kStagedFiles || !progress.current_file) {
            state.SkipWithError("the poll did not see the staged files or the current file");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    g_median_us[megabytes] = at(0.5);
}

BENCHMARK(BM_GetDaemonProgress)
    ->ArgName("log_MB")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(kCallsPerSize)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/korvane-bench-progress-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    g_root = pattern;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ignored;
    fs::remove_all(g_root, ignored);

    if (g_median_us.contains(1) && g_median_us.contains(100)) {
        const double ratio = g_median_us[100] / g_median_us[1];
        std::printf(
            "get_daemon_progress median: 1 MB logs %.1f us, 100 MB logs %.1f us, "
            "ratio %.2f (bar: at most 1.50) %s\n",
            g_median_us[1], g_median_us[100], ratio, ratio <= 1.5 ? "PASS" : "FAIL");
    }
    return 0;
}
