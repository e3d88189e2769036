// The demo as a newcomer meets it: the demo's own steps (scripts/demo-session,
// which `scripts/run --demo` ends with) start the application in a real
// window under Xvfb against the local Quarn and the stand-in engine. The test
// types the printed key, validates the destination, drags a folder from a
// file-manager-like window onto the drop zone, and checks that the local
// Quarn saw the key's validation and the stand-in engine recorded every file.
// Then it opens the agent window from the Help menu, switches agent access on
// there and sees the main window's MCP mark light up. Like a person at the
// screen, it acts on what the window shows: before each click it waits for the
// thing to click, and after it for the page's answer, read from screenshots.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    return xdotool(
        {"mousemove", std::to_string(window.x + x), std::to_string(window.y + y), "click", "1"});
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

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int centre_x() const { return (left + right) / 2; }
    int centre_y() const { return (top + bottom) / 2; }
    int width() const { return right - left + 1; }
    bool operator==(const Box&) const = default;
};

// The red, green and blue bytes of `region` (x, y, width, height) of an image.
std::optional<std::string> pixels(const fs::path& image, std::array<int, 4> region) {
    const auto [x0, y0, width, height] = region;
    auto raw = run_program({"stream", "-map", "rgb", "-storage-type", "char", "-extract",
                            std::to_string(width) + "x" + std::to_string(height) + "+" +
                                std::to_string(x0) + "+" + std::to_string(y0),
                            image.string(), "-"});
    if (!raw || raw->status != 0 || raw->out.size() != static_cast<std::size_t>(width * height * 3))
        return std::nullopt;
    return std::move(raw->out);
}

// The smallest box around the pixels of `image` within `region` (x, y,
// width, height) whose colour is within 6 of `rgb` in each channel; none
// when there is no such pixel.
std::optional<Box> colour_box(const fs::path& image, std::array<int, 3> rgb,
                              std::array<int, 4> region) {
    const auto [x0, y0, width, height] = region;
    const auto raw = pixels(image, region);
    if (!raw) return std::nullopt;
    std::optional<Box> box;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(raw->data()) + (y * width + x) * 3;
            bool near = true;
            for (int c = 0; c < 3; ++c)
                near = near && std::abs(static_cast<int>(p[c]) - rgb[c]) <= 6;
            if (!near) continue;
            if (!box) box = Box{x0 + x, y0 + y, x0 + x, y0 + y};
            box->left = std::min(box->left, x0 + x);
            box->right = std::max(box->right, x0 + x);
            box->top = std::min(box->top, y0 + y);
            box->bottom = std::max(box->bottom, y0 + y);
        }
    }
    return box;
}

// How many dots stand side by side in `region` at one even pitch, as a
// password field shows its characters: 0 when the region is blank, none when
// what it shows is not such a row (the field's placeholder text, say). Each
// dot is a peak of the ink of the region's columns; the text caret, a thin
// line taller than the dots, is a peak far above the others and is left out.
std::optional<int> count_dots(const fs::path& image, std::array<int, 4> region) {
    const int width = region[2];
    const int height = region[3];
    const auto raw = pixels(image, region);
    if (!raw) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    std::vector<int> brightness(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < brightness.size(); ++i)
        brightness[i] = (bytes[i * 3] + bytes[i * 3 + 1] + bytes[i * 3 + 2]) / 3;
    const int ground = *std::min_element(brightness.begin(), brightness.end());
    std::vector<int> ink(static_cast<std::size_t>(width), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ink[x] += std::max(0, brightness[y * width + x] - ground - 16);
    std::vector<int> peaks;
    for (int x = 0; x < width; ++x) {
        if (ink[x] > 0 && (x == 0 || ink[x] > ink[x - 1]) &&
            (x == width - 1 || ink[x] >= ink[x + 1]))
            peaks.push_back(x);
    }
    if (peaks.empty()) return 0;
    std::vector<int> heights;
    for (int x : peaks)
        heights.push_back(ink[x]);
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const int typical = heights[heights.size() / 2];
    std::erase_if(peaks, [&](int x) { return ink[x] * 2 < typical || ink[x] > typical * 2; });
    for (std::size_t i = 2; i < peaks.size(); ++i) {
        if (std::abs((peaks[i] - peaks[i - 1]) - (peaks[1] - peaks[0])) > 1) return std::nullopt;
    }
    return static_cast<int>(peaks.size());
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

// Where things sit on the 500 x 600 page (its own coordinates; regions are x,
// y, width, height). The key field while step 1 is open, and the regions where
// each step shows what the test waits for: the key field with its dots, the
// buttons at the right below it (Validate of step 1, lower once a key is
// saved), Validate of step 2 once step 1 has closed to its summary, step 2's
// header with its done mark once step 2 has closed in turn, the drop zone of
// step 3, and the MCP mark in the header.
constexpr int kKeyField[] = {250, 161};
constexpr std::array<int, 4> kFieldRegion{30, 140, 440, 45};
constexpr std::array<int, 4> kFieldTextRegion{44, 152, 412, 20};
constexpr std::array<int, 4> kConfigButtonsRegion{360, 180, 130, 100};
constexpr std::array<int, 4> kDestinationButtonsRegion{250, 280, 240, 100};
constexpr std::array<int, 4> kDestinationHeaderRegion{150, 160, 150, 25};
constexpr std::array<int, 4> kDropZoneRegion{20, 360, 460, 180};
constexpr std::array<int, 4> kMarkRegion{400, 15, 95, 40};
// The Help menu in the window's menu bar, and a point of its menu once open
// (window coordinates).
constexpr int kHelpMenu[] = {239, 12};
constexpr int kHelpMenuBody[] = {225, 60};
// Colours the page uses for what the test looks for: the primary buttons, the
// focused field's border and the lit MCP dot (brand 300); the secondary
// buttons' label (brand 100, dimmed while disabled); "Release to upload"
// (brand 200); the drop zone's border (brand 700); a done step's mark.
constexpr std::array<int, 3> kBrand300{152, 209, 245};
constexpr std::array<int, 3> kBrand100{190, 227, 251};
constexpr std::array<int, 3> kBrand200{169, 219, 248};
constexpr std::array<int, 3> kBrand700{19, 94, 145};
constexpr std::array<int, 3> kDoneMark{134, 239, 172};

TEST(Demo, ANewcomerUploadsDroppedFilesAndSwitchesAgentAccessOnFromTheHelpMenu) {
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
    // The page's own coordinates map to the screen and to the window's
    // screenshots from here.
    const Origin page{origin->x, origin->y + *top};
    const auto on_page = [&](std::array<int, 4> region) {
        return std::array<int, 4>{region[0], region[1] + *top, region[2], region[3]};
    };
    const auto to_page = [&](const Box& box) {
        return Box{box.left, box.top - *top, box.right, box.bottom - *top};
    };
    EXPECT_FALSE(colour_box(first, kBrand300, on_page(kMarkRegion)))
        << "the MCP mark is off at first";

    // The latest look at the main window, and what it shows.
    const fs::path now = shots / "demo-last-look.png";
    const auto look = [&] { return screenshot(now, id); };
    const auto shows = [&](std::array<int, 3> rgb, std::array<int, 4> region,
                           int min_width = 1) -> std::optional<Box> {
        auto box = colour_box(now, rgb, on_page(region));
        if (!box || box->width() < min_width) return std::nullopt;
        return to_page(*box);
    };
    // What `find` shows once two looks in a row agree: a step that opens
    // slides and fades its content into place.
    const auto settled = [&](const std::function<std::optional<Box>()>& find) {
        std::optional<Box> last;
        std::optional<Box> found;
        wait_until(
            [&] {
                if (!look()) return false;
                auto seen = find();
                if (seen && last && *seen == *last) found = seen;
                last = seen;
                return found.has_value();
            },
            60s, 100ms);
        return found;
    };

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
    // Each attempt types the key into the focused field and presses Validate
    // once the field holds a dot for each of its characters; Quarn's answer to
    // the key decides. Should that answer be a refusal, the newcomer would type
    // the key again, and so does the test.
    bool key_seen = false;
    for (int attempt = 0; attempt < 3 && !key_seen; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::size_t before = json_lines(requests).size();
        ASSERT_TRUE(click(page, kKeyField[0], kKeyField[1]));
        ASSERT_TRUE(
            wait_until([&] { return look() && shows(kBrand300, kFieldRegion, 300); }, 60s, 100ms))
            << "the key field did not take the focus";
        ASSERT_TRUE(xdotool({"key", "ctrl+a", "BackSpace", "type", "--delay", "60", key}));
        std::optional<int> dots;
        const bool typed = wait_until(
            [&] {
                if (!look()) return false;
                dots = count_dots(now, on_page(kFieldTextRegion));
                return dots == static_cast<int>(key.size());
            },
            60s, 100ms);
        ASSERT_TRUE(typed) << "the field shows " << (dots ? std::to_string(*dots) : "no row of")
                           << " dots for a key of " << key.size() << " characters";
        // Validate, lit now that the field holds a key.
        const auto validate = shows(kBrand100, kConfigButtonsRegion);
        ASSERT_TRUE(validate) << "Validate stays dimmed with a key in the field";
        ASSERT_TRUE(click(page, validate->centre_x(), validate->centre_y()));
        std::optional<int> status;
        ASSERT_TRUE(wait_until(
            [&] {
                status = upload_location_after(before);
                return status.has_value();
            },
            60s, 100ms))
            << "pressing Validate asked Quarn nothing";
        key_seen = status == 200;
    }
    if (!key_seen) screenshot(shots / "demo-validation-failed.png", id);
    ASSERT_TRUE(key_seen) << read_file(requests);
    // The key went into the demo's own credential file.
    EXPECT_NE(read_file(state / "home" / ".quarn" / "env").find(key), std::string::npos);

    // Step 1 closes and step 2 opens with the active project and its Validate,
    // the one primary button there.
    const auto destination_validate =
        settled([&] { return shows(kBrand300, kDestinationButtonsRegion, 100); });
    if (!destination_validate) screenshot(shots / "demo-destination-failed.png", id);
    ASSERT_TRUE(destination_validate) << "the destination step shows no Validate";
    EXPECT_TRUE(wait_until([&] {
        for (const auto& request : json_lines(requests))
            if (request["target"] == "/v0/projects/QRN-PRJ-0042" && request["status"] == 200)
                return true;
        return false;
    }));
    ASSERT_TRUE(click(page, destination_validate->centre_x(), destination_validate->centre_y()));
    // The destination is marked done and the source step opens on its drop
    // zone. The zone moves up and grows while the destination's body closes,
    // and an early look catches only its upper edge, well below where it
    // comes to rest: it is taken once its lower edge shows too, at one place
    // in two looks in a row.
    const auto zone = settled([&]() -> std::optional<Box> {
        if (!shows(kDoneMark, kDestinationHeaderRegion)) return std::nullopt;
        auto box = shows(kBrand700, kDropZoneRegion, 300);
        if (!box || box->bottom >= kDropZoneRegion[1] + kDropZoneRegion[3] - 1) return std::nullopt;
        return box;
    });
    if (!zone) screenshot(shots / "demo-destination-failed.png", id);
    ASSERT_TRUE(zone) << "validating the destination did not open the source step";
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
    // The button goes down on the source and the pointer moves over the zone;
    // it comes up once the zone offers to take the files ("Release to upload",
    // shown only while the page's progress poll has the engine ready). Until
    // then the pointer moves on within the zone, a few pixels at a time:
    // moves made before the dragged paths arrive are folded into the drag's
    // enter, and only a move after it is heard as over the zone. Should the
    // drag not have begun, nothing is offered: the button comes up and the
    // drag is made again.
    const int zx = page.x + zone->centre_x();
    const int zy = page.y + zone->centre_y();
    constexpr std::array<std::array<int, 2>, 4> kWalk{{{8, 0}, {8, 8}, {0, 8}, {0, 0}}};
    bool offered = false;
    for (int attempt = 0; attempt < 3 && !offered; ++attempt) {
        SCOPED_TRACE(attempt);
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
                             std::to_string(zx - 10),
                             std::to_string(zy - 10),
                             "sleep",
                             "0.3",
                             "mousemove",
                             std::to_string(zx),
                             std::to_string(zy)}));
        std::size_t moves = 0;
        offered = wait_until(
            [&] {
                if (look() && shows(kBrand200, kDropZoneRegion)) return true;
                // A move that failed is followed by the next after another look.
                const auto [dx, dy] = kWalk[moves++ % kWalk.size()];
                xdotool({"mousemove", std::to_string(zx + dx), std::to_string(zy + dy)});
                return false;
            },
            30s, 100ms);
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
    }
    if (!offered) screenshot(shots / "demo-drop-failed.png", id);
    ASSERT_TRUE(offered) << "the drop zone never offered to take the dragged folder";
    const bool arrived = wait_until(all_recorded, 60s, 100ms);
    if (!arrived) screenshot(shots / "demo-drop-failed.png", id);
    ASSERT_TRUE(arrived) << read_file(record);
    ASSERT_TRUE(screenshot(shots / "demo-after-drop.png", id));

    EXPECT_TRUE(source.stop());

    // Help > Agent access (BETA)...: the third item, once the menu is open.
    ASSERT_TRUE(click(*origin, kHelpMenu[0], kHelpMenu[1]));
    const fs::path screen = shots / "demo-help-menu.png";
    ASSERT_TRUE(wait_until(
        [&] {
            if (!screenshot(screen)) return false;
            auto colour =
                pixel_at(screen, origin->x + kHelpMenuBody[0], origin->y + kHelpMenuBody[1]);
            return colour && (*colour)[0] > 200 && (*colour)[1] > 200 && (*colour)[2] > 200;
        },
        60s, 100ms))
        << "the Help menu did not open";
    ASSERT_TRUE(xdotool({"key", "Down", "Down", "Down", "Return"}));
    std::string agent_id;
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = find_window("Agent access \\(BETA\\) .* Korvane Quarn Uploader");
            if (found) agent_id = *found;
            return found.has_value();
        },
        30s, 200ms))
        << "Help > Agent access opened no window";
    // Moved clear of the main window, so that both can be seen.
    ASSERT_TRUE(xdotool({"windowmove", "--sync", agent_id, "640", "60"}));
    auto agent_origin = window_origin(agent_id);
    ASSERT_TRUE(agent_origin);

    // Never switched on here: the consent body, whose one primary button,
    // at its foot below the fold, is "Enable agent access". The view is
    // scrolled down until the button shows at the same place in two looks in
    // a row.
    const fs::path consent = shots / "demo-agent-consent.png";
    std::optional<Box> enable;
    std::optional<Box> last;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string x = std::to_string(agent_origin->x + 250);
            const std::string y = std::to_string(agent_origin->y + 300);
            if (!xdotool({"mousemove", x, y, "click", "--repeat", "8", "5"})) return false;
            if (!screenshot(consent, agent_id)) return false;
            auto seen = colour_box(consent, kBrand300, {0, 300, 500, 300});
            if (seen && last && *seen == *last) enable = seen;
            last = seen;
            return enable.has_value();
        },
        60s, 250ms))
        << "the agent window shows no Enable button";
    ASSERT_TRUE(click(*agent_origin, enable->centre_x(), enable->centre_y()));

    const fs::path discovery = state / "data" / "cloud.korvane.uploader" / "mcp" / "endpoint.json";
    EXPECT_TRUE(wait_until(
        [&] {
            const auto record = json::parse(read_file(discovery), nullptr, false);
            return record.is_object() && record.value("enabled", false);
        },
        60s, 100ms))
        << "switching on published no endpoint";

    const fs::path lit = shots / "demo-uploader-mark-on.png";
    EXPECT_TRUE(wait_until(
        [&] { return screenshot(lit, id) && colour_box(lit, kBrand300, on_page(kMarkRegion)); },
        60s, 250ms))
        << "the main window's MCP mark did not light up";
    EXPECT_TRUE(screenshot(shots / "demo-agent-enabled.png", agent_id));

    EXPECT_TRUE(demo.stop());
    ASSERT_TRUE(demo.child().status());
    EXPECT_TRUE(WIFEXITED(*demo.child().status()));
    EXPECT_EQ(WEXITSTATUS(*demo.child().status()), 0);
}
