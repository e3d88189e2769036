/*
 * Turns each settled agent call into a redacted JSON line appended to mcp/audit.jsonl under the
 * data directory, and counts it in the agent state. Record::make stamps the time and redacts the
 * arguments, to_json fixes the key order, and append serialises the record, rotates a full log and
 * writes the line under LOG_FILE_LOCK. log runs append first and then count_call, which takes the
 * state lock only after the file work is done. ensure_log creates the directory and an empty log
 * under the same file lock, so it cannot interleave with a rotation.
 */
#include "mcp/audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>

#include "mcp/private_file.h"
#include "platform/platform.h"
#include "text.h"

namespace korvane::mcp::audit {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Serialises every append and rotation of this process, so that two calls
// logged at once can neither both rotate (deleting a generation early) nor
// write into a file while it is being renamed. The agent state lock is never
// held across file work; this lock guards nothing else.
std::mutex LOG_FILE_LOCK;

// Argument keys whose values are shown as they were sent.
constexpr std::array<std::string_view, 18> kAllowedKeys = {
    "slot",     "mode",      "tail",       "path",        "limit",        "paths",
    "job_id",   "run_id",    "offset",     "paused",      "file_id",      "keyword",
    "filename", "disk_size", "project_id", "template_id", "machine_type", "environment_id"};

// Linear search over the eighteen allow-listed keys, compared byte for byte; only top-level keys
// are checked, so an allowed value passes with all of its nested contents.
bool allowed(std::string_view key) {
    return std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) != kAllowedKeys.end();
}

// Describes a redacted value by its type and size only, never by its content: the array [1,2]
// becomes "<redacted: 2 items>" and an object with three members becomes "<redacted: 3 keys>". A
// discarded value falls through to the null marker.
std::string marker(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "<redacted: null>";
        case json::value_t::boolean:
            return "<redacted: bool>";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "<redacted: number>";
        case json::value_t::string:
            return "<redacted: " +
                   std::to_string(text::char_count(value.get_ref<const std::string&>())) +
                   " chars>";
        case json::value_t::array:
            return "<redacted: " + std::to_string(value.size()) + " items>";
        case json::value_t::object:
            return "<redacted: " + std::to_string(value.size()) + " keys>";
        case json::value_t::binary:
            return "<redacted: " + std::to_string(value.get_binary().size()) + " items>";
        case json::value_t::discarded:
            break;
    }
    return "<redacted: null>";
}

void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The path is converted lossily so that a name that is not valid UTF-8 can still appear in a
// report line.
std::string shown(const fs::path& path) {
    return text::to_utf8_lossy(path.string());
}

// Moves every generation one place down; the oldest falls off the end.
void rotate(const fs::path& data_dir) {
    // Errors from the removal and the shifts are ignored, since a generation that does not exist
    // yet is normal; only the move of the current log is reported.
    std::error_code ignored;
    fs::remove(rotated_path(data_dir, kGenerations), ignored);
    // With three generations this renames audit.2 to audit.3 and then audit.1 to audit.2, oldest
    // first, so no rename lands on a file that has yet to be moved.
    for (std::uint32_t n = kGenerations - 1; n >= 1; --n) {
        fs::rename(rotated_path(data_dir, n), rotated_path(data_dir, n + 1), ignored);
    }
    std::error_code ec;
    // After the current log becomes audit.1 there is no current file, so the following open in
    // append mode creates a fresh one.
    fs::rename(audit_path(data_dir), rotated_path(data_dir, 1), ec);
    if (ec) report("agent audit: could not rotate the log: " + ec.message());
}

}  // namespace

Record Record::make(std::string_view tool, ConsentClass consent_class, Decision decision,
                    const json& args) {
    Record record;
    record.ts = now_rfc3339();
    record.tool = std::string(tool);
    record.class_ = consent_class;
    record.decision = decision;
    // make leaves session, actor and upstream_status empty, so to_json omits them until a caller
    // sets them.
    record.args = redact(args);
    return record;
}

ordered_json Record::to_json() const {
    // ordered_json keeps insertion order, so the line always reads ts, tool, class, decision, then
    // the optional and remaining fields as they are assigned below.
    ordered_json out = ordered_json::object();
    out["ts"] = ts;
    out["tool"] = tool;
    out["class"] = wire_name(class_);
    out["decision"] = wire_name(decision);
    if (session) out["session"] = *session;
    if (actor) out["actor"] = *actor;
    // The redacted args come from a plain json object, so their own keys appear in sorted order
    // inside the ordered line.
    out["args"] = ordered_json(args);
    if (upstream_status) out["upstream_status"] = *upstream_status;
    out["duration_ms"] = duration_ms;
    return out;
}

json redact(const json& args) {
    // A non-object yields one string in place of the object, so array or scalar arguments never
    // reach the log.
    if (!args.is_object()) return "<redacted: arguments were not an object>";
    json out = json::object();
    for (const auto& [key, value] : args.items()) {
        // For example {"path":"/a","lines":[1,2]} becomes {"path":"/a","lines":"<redacted: 2
        // items>"}, because path is allow-listed and lines is not.
        out[key] = allowed(key) ? value : json(marker(value));
    }
    return out;
}

std::string now_rfc3339(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Negative time points clamp to the epoch; any other time is floored to whole seconds. For
    // example, 90061 seconds after the epoch splits into the day 1970-01-02 and the time 01:01:01,
    // giving "1970-01-02T01:01:01Z".
    const sys_seconds secs = now < system_clock::time_point{} ? sys_seconds{} : floor<seconds>(now);
    const sys_days day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss time{secs - day};
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return out;
}

std::string today() {
    // The first ten characters of the stamp are YYYY-MM-DD, so the day rolls over at UTC midnight,
    // not at local midnight.
    return now_rfc3339().substr(0, 10);
}

fs::path audit_path(const fs::path& data_dir) {
    return data_dir / "mcp" / "audit.jsonl";
}

fs::path rotated_path(const fs::path& data_dir, std::uint32_t n) {
    return data_dir / "mcp" / ("audit." + std::to_string(n) + ".jsonl");
}

void append(const fs::path& data_dir, const Record& record, std::uint64_t rotate_at) {
    std::string line;
    try {
        // The replace handler substitutes invalid UTF-8 instead of throwing, so the catch covers
        // the other serialisation failures; a failed record is dropped whole rather than written
        // in part.
        line = record.to_json().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const ordered_json::exception&) {
        report("agent audit: a record could not be serialised; it was dropped");
        return;
    }
    line += '\n';

    std::error_code ec;
    fs::create_directories(data_dir / "mcp", ec);
    if (ec) {
        report("agent audit: could not create the log directory: " + ec.message());
        return;
    }

    const fs::path file = audit_path(data_dir);
    std::lock_guard hold(LOG_FILE_LOCK);
    struct stat info {};
    // The size check and the rotation both run under the lock, so two appends cannot both see a
    // full log and rotate twice. A log of exactly rotate_at bytes (5,242,880 by default) is
    // rotated before this line is added; a missing log skips rotation.
    if (::stat(file.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= rotate_at) {
        rotate(data_dir);
    }
    UniqueFd fd = private_file::open_for_writing(file.c_str(), O_APPEND);
    if (!fd.valid()) {
        report("agent audit: could not open " + shown(file) + ": " + platform::error_text(errno));
        return;
    }
    (void)private_file::narrow(fd);
    int err = private_file::write_all(fd, line);
    // A write error takes precedence; a close error is reported only when the write itself
    // succeeded.
    if (fd.close() != 0 && err == 0) err = errno;
    if (err != 0) {
        report("agent audit: could not append to " + shown(file) + ": " +
               platform::error_text(err));
    }
}

void count_call(const McpState& state, const Record& record, std::string_view day) {
    auto inner = state.lock();
    AgentSnapshot& snapshot = inner->snapshot;
    // A call on a new UTC day restarts the count at 1; on the same day the count grows and stops
    // at the uint32 maximum instead of wrapping.
    if (inner->calls_day != day) {
        inner->calls_day = std::string(day);
        snapshot.calls_today = 1;
    } else if (snapshot.calls_today < std::numeric_limits<std::uint32_t>::max()) {
        ++snapshot.calls_today;
    }
    // The list is newest first: each call goes to the front, and the list is then cut back to
    // kRecentCalls.
    snapshot.recent.insert(snapshot.recent.begin(),
                           RecentCall{record.ts, record.tool, record.decision, record.duration_ms});
    if (snapshot.recent.size() > kRecentCalls) snapshot.recent.resize(kRecentCalls);
}

void log(const McpState& state, const fs::path& data_dir, std::string_view tool,
         ConsentClass consent_class, Decision decision, const json& args,
         std::uint64_t duration_ms) {
    Record record = Record::make(tool, consent_class, decision, args);
    record.duration_ms = duration_ms;
    // The file is written before count_call takes the state lock, so file work never runs under
    // that lock; the call is counted even when append reported a failure.
    append(data_dir, record);
    count_call(state, record, today());
}

std::expected<fs::path, std::string> ensure_log(const fs::path& data_dir) {
    const fs::path file = audit_path(data_dir);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return std::unexpected("could not create " + shown(file.parent_path()) + ": " +
                               ec.message());
    }
    // The log is opened under the log lock so its creation cannot race a rotation that has just
    // moved the current log away; the descriptor is only opened and never written to.
    std::lock_guard hold(LOG_FILE_LOCK);
    UniqueFd fd = private_file::open_for_writing(file.c_str(), O_APPEND);
    if (!fd.valid()) {
        return std::unexpected("could not open " + shown(file) + ": " +
                               platform::error_text(errno));
    }
    return file;
}

}  // namespace korvane::mcp::audit
