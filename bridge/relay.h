// The relay between the AI client's standard streams and the application's
// endpoint: the start-up probes, one POST per message line, the session id,
// and the payloads of the event stream written back one per line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bridge {

// The payloads of a reply body's "data:" lines, in order: the text after
// "data:" (lower case, first column) trimmed of white space, empty ones left
// out. Every other line is dropped; consecutive data lines stay apart.
std::vector<std::string_view> unwrap_sse(std::string_view body);

// Valid UTF-8 text without the Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The text after the first "//" of `url` up to the next "/" (or the end);
// empty when there is no "//".
std::string authority_of(std::string_view url);

// Whether a process with this id lives (one owned by another user counts).
// An id above the largest process id would address a process group, and so
// counts as not running.
bool process_alive(std::uint32_t pid);

// Whether a TCP connection to the authority ("host:port") opens; it is
// closed at once without anything sent.
bool endpoint_answers(std::string_view authority);

// One HTTP client for the whole run, posting message lines to `url` with
// the bearer token and the session id once one was given.
class Relay {
  public:
    Relay(std::string url, std::string token);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Posts the line as it is and writes each payload of the reply to
    // `out_fd` as one line. A request that fails is reported on standard
    // error; nothing else is.
    void post(std::string_view line, int out_fd);

    const std::optional<std::string>& session_id() const { return session_id_; }

  private:
    std::string url_;
    std::string token_;
    std::optional<std::string> session_id_;
    void* curl_;
};

// Cuts the input into lines as it arrives, in whatever pieces the reads
// give it. A line ends at "\n", and a "\r" just before it goes with the
// terminator; once the input has ended, what follows the last "\n" (when
// anything does) is the last line.
class LineSplitter {
  public:
    void feed(std::string_view bytes);
    // No more input comes: what is left is the last line.
    void end() { ended_ = true; }
    bool ended() const { return ended_; }
    // The next whole line without its terminator, or none until more input
    // (or its end) arrives.
    std::optional<std::string> next_line();
    // Bytes the search for line feeds has looked at so far.
    std::size_t examined() const { return examined_; }

  private:
    std::string pending_;
    std::size_t start_ = 0;     // where the next line begins in pending_
    std::size_t searched_ = 0;  // pending_ up to here holds no line feed after start_
    std::size_t examined_ = 0;
    bool ended_ = false;
};

// Reads message lines from `in_fd` until its end (or a read error, or a line
// that is not UTF-8) and posts each one that is not blank.
void relay_lines(Relay& relay, int in_fd, int out_fd);

}  // namespace korvane::bridge
