// The demo as a newcomer meets it: the demo's own steps (scripts/demo-session,
// which `scripts/run --demo` ends with) start the application in a real
// window under Xvfb against the local Quarn and the stand-in engine. The test
// types the printed key, validates the destination, drags a folder from a
// file-manager-like window onto the drop zone, and checks that the local
// Quarn saw the key's validation and the stand-in engine recorded every file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "support/x11.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// A child that is asked to stop (SIGTERM) and waited for when it goes, so
// that what it started is cleaned up by its own exit path.
class StoppedOnExit {
  public:
    explicit StoppedOnExit(std::vector<std::string> argv) : child_(std::move(argv)) {}
    ~StoppedOnExit() { stop(); }
    bool stop() {
        if (child_.exited()) return true;
        ::kill(child_.pid(), SIGTERM);
        return child_.wait_exit(60s);
    }
    const ReapedChild& child() const { return child_; }

  private:
    ReapedChild child_;
};

std::vector<json> json_lines(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (auto value = json::parse(line, nullptr, false); !value.is_discarded())
            out.push_back(std::move(value));
    }
    return out;
}

std::optional<std::string> find_window(const std::string& title) {
    auto found = run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!found || found->status != 0 || found->out.empty()) return std::nullopt;
    return found->out.substr(0, found->out.find('\n'));
}

struct Origin {
    int x = 0;
    int y = 0;
};

std::optional<Origin> window_origin(const std::string& id) {
    auto info = run_program({"xwininfo", "-id", id});
    if (!info || info->status != 0) return std::nullopt;
    std::smatch m;
    static const std::regex x_re("Absolute upper-left X:\\s+(-?\\d+)");
    static const std::regex y_re("Absolute upper-left Y:\\s+(-?\\d+)");
    Origin origin;
    if (!std::regex_search(info->out, m, x_re)) return std::nullopt;
    origin.x = std::stoi(m[1]);
    if (!std::regex_search(info->out, m, y_re)) return std::nullopt;
    origin.y = std::stoi(m[1]);
    return origin;
}

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto result = run_program(args, 60s);
    return result && result->status == 0;
}

// A click at a point of the window (its own coordinates).
bool click(const Origin& window, int x, int y) {
    return xdotool({"mousemove", std::to_string(window.x + x), std::to_string(window.y + y),
                    "sleep", "0.2", "click", "1", "sleep", "0.2"});
}

// The key the demo prints for the newcomer to paste.
std::string demo_key(const fs::path& script) {
    std::smatch m;
    const std::string text = read_file(script);
    static const std::regex key_re("DEMO_KEY=\"([^\"]+)\"");
    return std::regex_search(text, m, key_re) ? std::string(m[1]) : std::string();
}

// Where the page begins inside the window: the first row, from the top, of
// the page's own background at the left edge (a menu bar may sit above it).
std::optional<int> page_top(const fs::path& shot) {
    auto column = run_program(
        {"convert", shot.string(), "-crop", "1x200+4+0", "+repage", "-depth", "8", "txt:-"});
    if (!column || column->status != 0) return std::nullopt;
    static const std::regex row_re("^0,(\\d+): .*#262626");
    std::istringstream lines(column->out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, row_re)) return std::stoi(m[1]);
    return std::nullopt;
}

bool engine_ready(const fs::path& home) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home / ".quarn" / "logs", ec)) {
        if (entry.path().filename() == "engine.stdout.log" &&
            read_file(entry.path()).find("received configuration") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// Where things sit on the 500 x 600 page (its own coordinates): the key
// field and Validate of step 1 while it is open (lower once a key is saved), Validate of step 2
// once step 1 has closed to its summary, and the middle of the drop zone once step 3 is open.
constexpr int kKeyField[] = {250, 161};
constexpr int kConfigValidate[] = {424, 201};
constexpr int kConfigValidateWithKey[] = {424, 252};
constexpr int kDestinationValidate[] = {357, 324};
constexpr int kDropZone[] = {250, 420};

TEST(Demo, ANewcomerValidatesTheKeyAndDroppedFilesReachTheStandInEngine) {
    XvfbDisplay display;
    TempDir work("korvane-demo-test");
    const fs::path state = work.path() / "state";
    const fs::path script = fs::path(KORVANE_SOURCE_DIR) / "scripts" / "demo-session";
    const std::string key = demo_key(script);
    ASSERT_FALSE(key.empty());
    // GTK and WebKit keep caches for the life of the process that the leak
    // checker would report.
    ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0");
    ScopedEnv user_key("KORVANE_API_KEY", "not-the-demo-key");

    StoppedOnExit demo({script.string(), bin_dir().string(), state.string()});
    std::string id;
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = find_window("Korvane Quarn Uploader");
            if (found) id = *found;
            return found.has_value();
        },
        90s, 200ms))
        << "the demo opened no window";
    auto origin = window_origin(id);
    ASSERT_TRUE(origin);

    // The uploader view, painted: its background shows around the card.
    const fs::path shots = artifact_dir() / "ui";
    fs::create_directories(shots);
    const fs::path first = shots / "demo-uploader-view.png";
    ASSERT_TRUE(wait_until(
        [&] {
            if (!screenshot(first, id)) return false;
            auto colour = pixel_at(first, 4, 300);
            return colour && (*colour)[0] == 38 && (*colour)[1] == 38 && (*colour)[2] == 38;
        },
        60s, 250ms));
    const auto top = page_top(first);
    ASSERT_TRUE(top);
    // The page's own coordinates map to the screen from here.
    const Origin page{origin->x, origin->y + *top};
    const Origin* window = &page;

    // The demo runs with its own home, never the user's key.
    EXPECT_TRUE(fs::exists(state / "home"));
    EXPECT_TRUE(fs::exists(state / "data"));
    // An AI client is pointed at the bridge beside the application, in the
    // demo's own home and data directory.
    const json mcp_config = json::parse(read_file(state / "mcp-config.json"), nullptr, false);
    ASSERT_TRUE(mcp_config.is_object()) << read_file(state / "mcp-config.json");
    const json server = mcp_config["mcpServers"]["korvane-quarn"];
    EXPECT_EQ(server["command"], (fs::canonical(bin_dir()) / "korvane-mcp").string());
    EXPECT_EQ(server["args"], json::array());
    EXPECT_EQ(server["env"], json({{"HOME", (state / "home").string()},
                                   {"XDG_DATA_HOME", (state / "data").string()}}));
    const fs::path requests = state / "quarn-requests.jsonl";
    EXPECT_TRUE(json_lines(requests).empty()) << "nothing asked Quarn before the key was given";

    // The first request for the active project after `from` requests; its status.
    auto upload_location_after = [&](std::size_t from) -> std::optional<int> {
        const auto lines = json_lines(requests);
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i]["method"] == "GET" && lines[i]["target"] == "/v0/lab/upload-location" &&
                lines[i]["headers"].contains("Authorization"))
                return lines[i]["status"].get<int>();
        }
        return std::nullopt;
    };
    // Typed keys reach the page asynchronously; on a loaded machine a key
    // press can land after the click on Validate, and the key that went to
    // Quarn is then cut short (Quarn refuses it). The newcomer would type it
    // again, and so does the test.
    bool key_seen = false;
    for (int attempt = 0; attempt < 5 && !key_seen; ++attempt) {
        const std::size_t before = json_lines(requests).size();
        const bool saved = fs::exists(state / "home" / ".quarn" / "env");
        ASSERT_TRUE(click(*window, kKeyField[0], kKeyField[1]));
        ASSERT_TRUE(xdotool({"key", "ctrl+a", "BackSpace", "type", "--delay", "60", key}));
        ASSERT_TRUE(xdotool({"sleep", "1"}));
        const int* validate = saved ? kConfigValidateWithKey : kConfigValidate;
        ASSERT_TRUE(click(*window, validate[0], validate[1]));
        // A click that landed while the page was still busy sends nothing;
        // that attempt simply counts as failed.
        std::optional<int> status;
        wait_until(
            [&] {
                status = upload_location_after(before);
                return status.has_value();
            },
            20s, 100ms);
        key_seen = status == 200;
    }
    if (!key_seen) screenshot(shots / "demo-validation-failed.png", id);
    ASSERT_TRUE(key_seen) << read_file(requests);
    // The key went into the demo's own credential file.
    EXPECT_NE(read_file(state / "home" / ".quarn" / "env").find(key), std::string::npos);

    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& request : json_lines(requests))
                if (request["target"] == "/v0/projects/QRN-PRJ-0042" && request["status"] == 200)
                    return true;
            return false;
        },
        30s, 100ms));
    ASSERT_TRUE(click(*window, kDestinationValidate[0], kDestinationValidate[1]));
    ASSERT_TRUE(wait_until([&] { return engine_ready(state / "home"); }, 60s, 100ms))
        << "the stand-in engine never got ready";

    // A folder of three files, dragged from a file manager onto the zone.
    const fs::path folder = work.path() / "plate-run";
    fs::create_directories(folder / "day-2");
    write_file(folder / "a.csv", "well,value\nA1,0.42\n");
    write_file(folder / "b.csv", "well,value\nB1,0.17\n");
    write_file(folder / "day-2" / "c.csv", "well,value\nC1,0.99\n");
    StoppedOnExit source({(bin_dir() / "ui_drag_source").string(), "700", "100", folder.string()});
    ASSERT_TRUE(wait_until([&] { return find_window("drag source").has_value(); }, 30s, 100ms));

    const fs::path record = state / "uploaded.jsonl";
    auto all_recorded = [&] {
        std::vector<std::string> seen;
        for (const auto& line : json_lines(record))
            seen.push_back(line["path"]);
        for (const char* want : {"plate-run/a.csv", "plate-run/b.csv", "plate-run/day-2/c.csv"})
            if (std::find(seen.begin(), seen.end(), want) == seen.end()) return false;
        return true;
    };
    // The page takes a drop only once its progress poll has seen the engine
    // ready (within a second of readiness); a drop before that is ignored,
    // so the drag is repeated until the files arrive.
    bool arrived = false;
    for (int attempt = 0; attempt < 4 && !arrived; ++attempt) {
        const std::string zx = std::to_string(window->x + kDropZone[0]);
        const std::string zy = std::to_string(window->y + kDropZone[1]);
        ASSERT_TRUE(xdotool({"mousemove",
                             "760",
                             "160",
                             "sleep",
                             "0.3",
                             "mousedown",
                             "1",
                             "sleep",
                             "0.3",
                             "mousemove",
                             "740",
                             "170",
                             "sleep",
                             "0.3",
                             "mousemove",
                             std::to_string(window->x + kDropZone[0] - 10),
                             std::to_string(window->y + kDropZone[1] - 10),
                             "sleep",
                             "0.4",
                             "mousemove",
                             zx,
                             zy,
                             "sleep",
                             "0.4",
                             "mouseup",
                             "1"}));
        arrived = wait_until(all_recorded, 20s, 100ms);
    }
    if (!arrived) screenshot(shots / "demo-drop-failed.png", id);
    ASSERT_TRUE(arrived) << read_file(record);
    ASSERT_TRUE(screenshot(shots / "demo-after-drop.png", id));

    EXPECT_TRUE(source.stop());
    EXPECT_TRUE(demo.stop());
    ASSERT_TRUE(demo.child().status());
    EXPECT_TRUE(WIFEXITED(*demo.child().status()));
    EXPECT_EQ(WEXITSTATUS(*demo.child().status()), 0);
}
