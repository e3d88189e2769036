/*
 * Reads and writes the endpoint discovery record, mcp/endpoint.json under the data directory,
 * which holds six required keys. to_text writes them in a fixed order as indented JSON, and
 * from_text requires every key and checks each one's type. write creates the directory with
 * owner-only permissions and truncates and fills the file through the private_file helpers.
 * mark_disabled reads an existing record and writes it back with enabled false, and remove deletes
 * the file, ignoring errors.
 */
#include "mcp/endpoint.h"

#include <fcntl.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "json_fields.h"
#include "mcp/private_file.h"
#include "platform/platform.h"

namespace korvane::mcp::endpoint {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 6> kKeys = {"schema", "enabled", "url",
                                                   "token",  "pid",     "app_version"};

// The upper bound is checked on the 64-bit value, so 4294967295 passes and 4294967296 is refused
// with its JSON text quoted in the error.
std::expected<std::uint32_t, std::string> take_u32(const json& value, std::string_view key) {
    // Negative numbers, fractions and exponents (which read as floating
    // point) are not integers of this kind.
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected("`" + std::string(key) +
                               "` is not an unsigned 32-bit integer: " + value.dump());
    }
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::expected<std::string, std::string> take_string(const json& value, std::string_view key) {
    if (!value.is_string()) {
        return std::unexpected("`" + std::string(key) + "` is not a string: " + value.dump());
    }
    return value.get<std::string>();
}

std::expected<bool, std::string> take_bool(const json& value, std::string_view key) {
    if (!value.is_boolean()) {
        return std::unexpected("`" + std::string(key) + "` is not a boolean: " + value.dump());
    }
    return value.get<bool>();
}

}  // namespace

std::mutex DISCOVERY_FILE_LOCK;

std::string Endpoint::to_text() const {
    ordered_json out = ordered_json::object();
    out["schema"] = schema;
    out["enabled"] = enabled;
    out["url"] = url;
    out["token"] = token;
    out["pid"] = pid;
    out["app_version"] = app_version;
    // The output uses two-space indentation, and invalid UTF-8 in the strings is replaced instead
    // of throwing.
    return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<Endpoint, std::string> Endpoint::from_text(std::string_view text) {
    auto parsed = json_fields::parse_object(text, kKeys);
    if (!parsed) return std::unexpected(parsed.error());
    const json& value = *parsed;
    // The presence of all six keys is checked before any type, so a missing key is reported ahead
    // of a wrongly typed one.
    for (const auto key : kKeys) {
        if (!value.contains(key)) return std::unexpected("missing key `" + std::string(key) + "`");
    }

    Endpoint record;
    auto schema = take_u32(value.at("schema"), "schema");
    auto enabled = take_bool(value.at("enabled"), "enabled");
    auto url = take_string(value.at("url"), "url");
    auto token = take_string(value.at("token"), "token");
    auto pid = take_u32(value.at("pid"), "pid");
    auto app_version = take_string(value.at("app_version"), "app_version");
    // All six values are converted first and the errors are then reported in key order, so when
    // both schema and pid are wrong only the schema error is returned.
    if (!schema) return std::unexpected(schema.error());
    if (!enabled) return std::unexpected(enabled.error());
    if (!url) return std::unexpected(url.error());
    if (!token) return std::unexpected(token.error());
    if (!pid) return std::unexpected(pid.error());
    if (!app_version) return std::unexpected(app_version.error());
    record.schema = *schema;
    record.enabled = *enabled;
    record.url = std::move(*url);
    record.token = std::move(*token);
    record.pid = *pid;
    record.app_version = std::move(*app_version);
    return record;
}

fs::path path_in(const fs::path& data_dir) {
    return data_dir / "mcp" / "endpoint.json";
}

std::expected<fs::path, std::string> write(const fs::path& data_dir, const Endpoint& record) {
    const fs::path dir = data_dir / "mcp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // owner_all replaces the mode with 0700, even on a directory that already existed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(ec.message());

    const std::string text = record.to_text();
    const fs::path file = path_in(data_dir);
    // O_TRUNC discards the older record, so a shorter new one leaves no tail of the old text
    // behind.
    UniqueFd fd = private_file::open_for_writing(file.c_str(), O_TRUNC);
    if (!fd.valid()) return std::unexpected(platform::error_text(errno));
    // Unlike the audit log, a failure to narrow the file here fails the whole write.
    if (const int err = private_file::narrow(fd)) {
        return std::unexpected(platform::error_text(err));
    }
    if (const int err = private_file::write_all(fd, text)) {
        return std::unexpected(platform::error_text(err));
    }
    // The path is returned only after the close has also succeeded.
    if (fd.close() != 0) return std::unexpected(platform::error_text(errno));
    return file;
}

std::expected<void, std::string> mark_disabled(const fs::path& data_dir) {
    const auto text = private_file::read_text(path_in(data_dir));
    // A missing, unreadable or unparsable file counts as nothing to disable, and the call returns
    // success without writing.
    if (!text) return {};
    auto record = Endpoint::from_text(*text);
    if (!record) return {};
    record->enabled = false;
    auto written = write(data_dir, *record);
    if (!written) return std::unexpected(written.error());
    return {};
}

void remove(const fs::path& data_dir) {
    std::error_code ignored;
    // A missing file is not an error; every failure of the removal is ignored.
    fs::remove(path_in(data_dir), ignored);
}

}  // namespace korvane::mcp::endpoint
