/*
 * Relays an AI client's standard streams to the application's HTTP endpoint, and holds the
 * start-up probes that run before the relay. relay_lines cuts the input into lines with a
 * LineSplitter and hands each non-blank line to Relay::post. post sends the line through the
 * Relay's one libcurl handle, collects the reply in an Exchange through on_header and on_body, and
 * writes each "data:" payload back as a line. The first usable session id a reply carries is sent
 * on every later request.
 */
#include "relay.h"

#include <curl/curl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "locator.h"

namespace korvane::bridge {

namespace {

// The code point starting at `i` of valid UTF-8 text, and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    // Needs valid UTF-8, because the lead byte alone gives the length, and 0x7f >> length masks
    // that byte's payload bits. For 0xC3 0xA9: 0xC3 & 0x1f is 0x03, then (0x03 << 6) | 0x29 is
    // 0xE9. The size bound stops a cut-off sequence at the end of the text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {c, 1};
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    std::uint32_t cp = c & (0x7f >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    return {cp, length};
}

// The code points of Unicode's White_Space property, so trim removes U+00A0 or U+3000 as well as
// ASCII spaces.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
           cp == 0x205f || cp == 0x3000;
}

// Only the text is folded, and only A to Z, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// The loop is there because write may take only part of the data. An EINTR is retried; an error or
// a zero-length write drops the rest without a report.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a closed output is not the bridge's failure
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

struct Exchange {
    bool head = false;
    std::optional<std::string> session_id;
    std::string body;
};

// libcurl calls this once per header line, the status line and the final blank line included;
// returning less than size * count would abort the transfer. "Mcp-Session-Id:  abc \r\n" gives
// "abc", and later matches are ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    exchange->head = true;
    constexpr std::string_view kName = "mcp-session-id:";
    if (!exchange->session_id && starts_with_ignoring_case(line, kName)) {
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        exchange->session_id = std::string(value);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

// Only tab and visible ASCII pass, so no CR, LF or non-ASCII byte is ever copied into a request
// header. An empty id passes, which is why post has a separate form for it.
bool usable_session_id(std::string_view id) {
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte > 0x7e) return false;
    }
    return true;
}

}  // namespace

// The payloads are views into body, which must outlive them. Only lines that start exactly with
// "data:" count: "data: {\"id\":1}\r\n\r\n" yields {"id":1}, and a reply with no such line writes
// nothing.
std::vector<std::string_view> unwrap_sse(std::string_view body) {
    std::vector<std::string_view> payloads;
    while (!body.empty()) {
        const auto end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        const std::string_view payload = trim(line.substr(5));
        if (!payload.empty()) payloads.push_back(payload);
    }
    return payloads;
}

// Needs valid UTF-8, which relay_lines checks and utf8_lossy provides. At the back, the scan steps
// over continuation bytes to the lead byte: a text ending in E3 80 80 backs up two bytes, decodes
// U+3000 and drops all three.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto [cp, length] = decode_at(text, 0);
        if (!is_white_space(cp)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        const auto [cp, length] = decode_at(text, start);
        if (!is_white_space(cp)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string authority_of(std::string_view url) {
    const auto scheme_end = url.find("//");
    if (scheme_end == std::string_view::npos) return {};
    const auto rest = url.substr(scheme_end + 2);
    return std::string(rest.substr(0, rest.find('/')));
}

// Signal 0 only checks that the process exists; EPERM means it exists but belongs to another user.
bool process_alive(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// "[::1]:4100" gives host "::1", which must be a numeric address. Otherwise the split is at the
// last colon, so "localhost:4100" resolves "localhost" by name. A malformed authority counts as
// not answering.
bool endpoint_answers(std::string_view authority) {
    std::string host;
    std::string port;
    int flags = AI_NUMERICSERV;
    if (authority.starts_with('[')) {
        const auto close = authority.find("]:");
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 2);
        flags |= AI_NUMERICHOST;
    } else {
        const auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The length test comes first, so stoul cannot throw on a long run of digits; "70000" passes
    // the length test and fails only the range test.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool answered = false;
    for (const addrinfo* a = found; a != nullptr && !answered; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        answered = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answered;
}

// If curl_easy_init fails, curl_ stays null and each post reports that instead of sending.
Relay::Relay(std::string url, std::string token)
    : url_(std::move(url)), token_(std::move(token)), curl_(nullptr) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_ = curl_easy_init();
}

Relay::~Relay() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_global_cleanup();
}

void Relay::post(std::string_view line, int out_fd) {
    CURL* curl = static_cast<CURL*>(curl_);
    const auto failed = [](const std::string& description) {
        std::fprintf(stderr, "korvane-mcp: request failed: %s\n", description.c_str());
        std::fflush(stderr);
    };
    if (curl == nullptr) {
        failed("the HTTP client could not be created");
        return;
    }
    // Only an absolute http(s) URL is one the endpoint can have.
    if (!starts_with_ignoring_case(url_, "http://") &&
        !starts_with_ignoring_case(url_, "https://")) {
        failed("builder error for url (" + url_ + ")");
        return;
    }

    // The list is built for each request and freed once perform returns, after which libcurl no
    // longer reads it.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
    // libcurl takes "Name:" with nothing after it as "leave the header out";
    // "Name;" is how an empty value is sent.
    if (session_id_ && session_id_->empty())
        headers = curl_slist_append(headers, "Mcp-Session-Id;");
    else if (session_id_)
        headers = curl_slist_append(headers, ("Mcp-Session-Id: " + *session_id_).c_str());
    // Not a header of ours: it keeps the client from announcing a body and
    // waiting for permission to send it.
    headers = curl_slist_append(headers, "Expect:");

    Exchange exchange;
    // Clears the previous post's options, so no setting carries over from one request to the next.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // line has no terminating NUL, so the size is set explicitly. The bytes must stay valid until
    // perform returns, which happens within this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(line.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The token must never reach a proxy named in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(headers);

    // No header line means no reply arrived. Only the two URL-related codes count as a builder
    // error.
    if (!exchange.head) {
        if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
            failed(std::string("builder error for url (") + url_ +
                   "): " + curl_easy_strerror(result));
        } else {
            failed("error sending request for url (" + url_ + ")");
        }
        return;
    }
    // Once adopted, the id is kept for the rest of the run; a later reply cannot replace it.
    if (!session_id_ && exchange.session_id && usable_session_id(*exchange.session_id)) {
        session_id_ = std::move(exchange.session_id);
    }
    // A body that broke off counts as empty.
    if (result != CURLE_OK) return;
    const std::string body = utf8_lossy(exchange.body);
    for (const std::string_view payload : unwrap_sse(body)) {
        std::string out(payload);
        out += '\n';
        write_all(out_fd, out);
    }
}

// For example, pending_ "ab\ncd" with start_ 3 and searched_ 5 becomes "cd" with start_ 0 and
// searched_ 2, and then the new bytes are added.
void LineSplitter::feed(std::string_view bytes) {
    // The lines already taken are dropped before the buffer grows, so it
    // holds one line in progress and the rest of the last read.
    pending_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    pending_.append(bytes);
}

// Each byte is examined only once. With "x\r\ny" and the input still open, the first call gives
// "x" and the second gives none. After end(), the third gives "y" and moves start_ to the end, so
// input ending in "\n" yields no empty last line.
std::optional<std::string> LineSplitter::next_line() {
    // The search goes on where the last one ended: searching a long line
    // from its start after every read would take time in its length squared.
    const std::size_t newline = pending_.find('\n', searched_);
    examined_ += (newline == std::string::npos ? pending_.size() : newline + 1) - searched_;
    if (newline == std::string::npos) {
        searched_ = pending_.size();
        if (!ended_ || start_ == pending_.size()) return std::nullopt;
        std::string last = pending_.substr(start_);
        start_ = pending_.size();
        return last;
    }
    std::string line = pending_.substr(start_, newline - start_);
    start_ = searched_ = newline + 1;
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// An interrupted read is retried; any other read error ends the relay.
void relay_lines(Relay& relay, int in_fd, int out_fd) {
    LineSplitter lines;
    char buffer[8192];
    while (true) {
        std::optional<std::string> line = lines.next_line();
        while (!line && !lines.ended()) {
            const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return;
            if (got == 0) {
                lines.end();
            } else {
                lines.feed({buffer, static_cast<std::size_t>(got)});
            }
            line = lines.next_line();
        }
        if (!line) return;
        // A line that is not UTF-8 ends the whole relay, not just that line, and passing this
        // check makes trim's precondition hold. Lines are posted untrimmed.
        if (!is_utf8(*line)) return;
        if (trim(*line).empty()) continue;
        relay.post(*line, out_fd);
    }
}

}  // namespace korvane::bridge
