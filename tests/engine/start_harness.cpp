// engine_start_harness: the controller of a real run, killed in the middle of
// starting its engine. It makes its own session (in the data directory that
// HOME and XDG_DATA_HOME give it), lets the state machine start the stand-in
// engine beside it as the ticker does after a crash, and at the step of the
// start named by its first argument (created, recorded or running) writes
// the new process's id to the file named by its second argument, then waits
// there until it is killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "commands/sync/state_machine.h"
#include "paths.h"
#include "platform/platform.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;
using korvane::EngineStartPoint;

// Written under another name first, so the test never reads half an id.
void announce(const fs::path& file, std::uint32_t pid) {
    const fs::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << pid << '\n';
    }
    fs::rename(partial, file);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing of it outlives a test that ends early.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::map<std::string, EngineStartPoint> points = {
        {"created", EngineStartPoint::Created},
        {"recorded", EngineStartPoint::Recorded},
        {"running", EngineStartPoint::Running}};
    if (argc != 3 || !points.contains(argv[1])) {
        std::fprintf(stderr, "usage: engine_start_harness created|recorded|running PID_FILE\n");
        return 64;
    }
    const EngineStartPoint stop_at = points.at(argv[1]);
    const fs::path pid_file = argv[2];

    auto data = korvane::platform::app_data_dir();
    if (!data) {
        std::fprintf(stderr, "no data directory: %s\n", data.error().c_str());
        return 1;
    }
    if (auto session = korvane::paths::init(*data); !session) {
        std::fprintf(stderr, "no session: %s\n", session.error().c_str());
        return 1;
    }

    korvane::AppConfig config;
    config.program_dir = fs::read_symlink("/proc/self/exe").parent_path();
    config.engine_start_probe = [&](EngineStartPoint point, std::uint32_t pid) {
        if (point != stop_at) return;
        announce(pid_file, pid);
        while (true)
            ::pause();
    };
    const korvane::AppState app(std::move(config));
    korvane::commands::sync::advance_state_machine(app);
    std::fprintf(stderr, "the engine start never reached the step it was to stop at\n");
    return 1;
}
