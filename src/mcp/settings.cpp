/*
 * Converts the agent settings record to and from JSON text and moves it between memory and the
 * file under the data directory. from_text checks the type of each known key, to_text writes the
 * keys in a fixed order, load turns every failure into the defaults, and save writes through the
 * private-file helpers, reporting each failing step on standard error.
 */
#include "mcp/settings.h"

#include <fcntl.h>

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "json_fields.h"
#include "mcp/private_file.h"
#include "platform/platform.h"
#include "text.h"

namespace korvane::mcp::settings {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// The three keys from_text reads, handed to json_fields::parse_object together with the text.
constexpr std::array<std::string_view, 3> kKeys = {"enabled", "ever_enabled", "mode"};

void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::string Settings::to_text() const {
    ordered_json out = ordered_json::object();
    out["enabled"] = enabled;
    out["ever_enabled"] = ever_enabled;
    // The mode goes out as its wire_name, and from_text reads it back through access_mode_from.
    out["mode"] = wire_name(mode);
    return out.dump(2);
}

std::expected<Settings, std::string> Settings::from_text(std::string_view text) {
    auto parsed = json_fields::parse_object(text, kKeys);
    if (!parsed) return std::unexpected(parsed.error());
    const json& value = *parsed;

    Settings out;
    // Both booleans share one loop through pointers to their fields. A missing key keeps the
    // default false. A present value that is not a boolean, null included, rejects the whole text
    // and names the key and its JSON, for example `enabled` is not a boolean: "yes".
    for (auto [key, slot] :
         {std::pair{"enabled", &out.enabled}, std::pair{"ever_enabled", &out.ever_enabled}}) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        if (!it->is_boolean()) {
            return std::unexpected("`" + std::string(key) + "` is not a boolean: " + it->dump());
        }
        *slot = it->get<bool>();
    }
    if (const auto it = value.find("mode"); it != value.end()) {
        // A mode that is not a string gets the same error as an unknown word.
        const auto mode =
            it->is_string() ? access_mode_from(it->get_ref<const std::string&>()) : std::nullopt;
        if (!mode) return std::unexpected("`mode` is not an access mode: " + it->dump());
        out.mode = *mode;
    }
    return out;
}

fs::path settings_path(const fs::path& data_dir) {
    return data_dir / "mcp" / "settings.json";
}

Settings load(const fs::path& data_dir) {
    const auto text = private_file::read_text(settings_path(data_dir));
    // An unreadable file and invalid text both fall back to default Settings: off, never enabled,
    // ReadOnly.
    if (!text) return {};
    return Settings::from_text(*text).value_or(Settings{});
}

void save(const fs::path& data_dir, const Settings& settings) {
    const fs::path dir = data_dir / "mcp";
    std::error_code ec;
    // create_directories sets no error when the directory already exists, so only a real failure
    // stops the save.
    fs::create_directories(dir, ec);
    if (ec) {
        report("could not create " + text::to_utf8_lossy(dir.string()) + ": " + ec.message());
        return;
    }

    const std::string content = settings.to_text();
    // O_TRUNC empties an existing file before the new text goes in, so a shorter record leaves no
    // tail of the old one.
    UniqueFd fd = private_file::open_for_writing(settings_path(data_dir).c_str(), O_TRUNC);
    if (!fd.valid()) {
        report("could not open agent access settings: " + platform::error_text(errno));
        return;
    }
    // A failure to narrow is reported, but the write still goes ahead.
    if (const int err = private_file::narrow(fd)) {
        report("could not tighten agent access settings: " + platform::error_text(err));
    }
    if (const int err = private_file::write_all(fd, content)) {
        report("could not write agent access settings: " + platform::error_text(err));
        return;
    }
    // The close result is checked because close can be the step that reports a failed write.
    if (fd.close() != 0) {
        report("could not write agent access settings: " + platform::error_text(errno));
    }
}

}  // namespace korvane::mcp::settings
