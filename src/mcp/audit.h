// The audit log: every settled agent call as one JSON line in
// `mcp/audit.jsonl`, rotated through three older generations, and the call
// count and recent calls that the page shows. Arguments never reach the file
// as they were sent: they pass an allow-list redaction first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/records.h"
#include "mcp/state.h"

namespace korvane::mcp::audit {

// The current log is rotated once it has reached this size.
inline constexpr std::uint64_t kRotateAtBytes = 5'242'880;
// Rotated generations kept beside the current log.
inline constexpr std::uint32_t kGenerations = 3;

// One audit record, in the order of its keys in the line. The optional
// fields are written only when present.
struct Record {
    std::string ts;
    std::string tool;
    ConsentClass class_ = ConsentClass::Read;
    Decision decision = Decision::Refused;
    std::optional<std::string> session;
    std::optional<std::string> actor;
    // Always redacted.
    nlohmann::json args;
    std::optional<std::uint16_t> upstream_status;
    std::uint64_t duration_ms = 0;

    // Stamped now, the arguments redacted, duration 0.
    static Record make(std::string_view tool, ConsentClass consent_class, Decision decision,
                       const nlohmann::json& args);

    nlohmann::ordered_json to_json() const;
};

// The arguments with every value replaced by a marker of its type, except
// those of the allow-listed keys, which pass whole. Arguments that are not an
// object become one marker text.
nlohmann::json redact(const nlohmann::json& args);

// UTC as YYYY-MM-DDTHH:MM:SSZ in whole seconds; a time before 1970 reads as
// the epoch itself.
std::string now_rfc3339(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The UTC date YYYY-MM-DD of a fresh reading.
std::string today();

std::filesystem::path audit_path(const std::filesystem::path& data_dir);
// "audit.{n}.jsonl" beside the current log.
std::filesystem::path rotated_path(const std::filesystem::path& data_dir, std::uint32_t n);

// Appends the record as one line, first rotating a log that has reached
// `rotate_at` bytes. Appends and rotations of the whole process are
// serialised by the log's own lock (never the agent state lock). Failures
// are reported on standard error.
void append(const std::filesystem::path& data_dir, const Record& record,
            std::uint64_t rotate_at = kRotateAtBytes);

// Counts a logged call on `day` (a new day starts again at 1) and puts it at
// the front of the recent calls, keeping the newest twenty.
void count_call(const McpState& state, const Record& record, std::string_view day);

// Logs one settled call: appends its record, then counts it in the agent
// state whether or not the file was written.
void log(const McpState& state, const std::filesystem::path& data_dir, std::string_view tool,
         ConsentClass consent_class, Decision decision, const nlohmann::json& args,
         std::uint64_t duration_ms);

// Makes sure the current log exists so that it can be opened in an editor:
// creates the missing directories and an empty file with mode 0600; an
// existing log is left unchanged. Returns the log's path or the error text.
std::expected<std::filesystem::path, std::string> ensure_log(const std::filesystem::path& data_dir);

}  // namespace korvane::mcp::audit
