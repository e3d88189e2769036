/*
 * Sends plain HTTP GET requests through one libcurl easy handle per Client, and builds
 * form-encoded queries and splices them into URLs. create runs libcurl's process-wide setup once,
 * then sets the handle's fixed options. get replaces the per-request header list, points the
 * callbacks at a Transfer that lives on its own stack, and runs the transfer to its end. The
 * header callback decides, once a final status is in, whether to read the body or cut the transfer
 * short. The progress callback turns a stop request into an abort.
 */
#include "http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>

namespace korvane::http {
namespace {

void ensure_curl_initialised() {
    static std::once_flag once;
    // call_once runs the global setup exactly once, even when several threads create clients at
    // the same moment; later calls return at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-call state that the callbacks reach through their user pointer; since it lives on get's
// stack, its pointers are valid only while curl_easy_perform runs.
struct Transfer {
    CURL* easy = nullptr;
    const SkipBody* skip_body = nullptr;
    const std::stop_token* stop = nullptr;
    bool headers_done = false;
    bool skipped = false;
    std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // size * count is the chunk's length; returning any other number makes libcurl abort the
    // transfer with a write error.
    transfer->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // libcurl hands over header lines one at a time, including the blank line that ends each
    // block, and only then is that block's status known.
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim (1xx) answers are followed by the real one.
        if (status >= 200) {
            transfer->headers_done = true;
            // The default SkipBody is an empty std::function, which tests false, so nothing is
            // skipped without a predicate. With a predicate of status >= 400 and a 404 answer,
            // returning 0 aborts the transfer, and get reports it as a skipped body, not a
            // failure.
            if (*transfer->skip_body && (*transfer->skip_body)(status)) {
                transfer->skipped = true;
                return 0;  // ends the transfer before the body
            }
        }
    }
    return size * count;
}

// The connection's socket, close-on-exec: libcurl would leave it to every
// program this process starts while the request runs.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    // A nonzero return makes libcurl abort curl_easy_perform with CURLE_ABORTED_BY_CALLBACK.
    return transfer->stop->stop_requested() ? 1 : 0;
}

}  // namespace

// Held through unique_ptr so its address stays fixed when a Client moves; libcurl keeps pointers
// to error and headers between calls.
struct Client::Handle {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::optional<std::string> authorization;
    char error[CURL_ERROR_SIZE] = {};

    ~Handle() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::create(const ClientOptions& options) {
    ensure_curl_initialised();
    auto handle = std::make_unique<Handle>();
    handle->easy = curl_easy_init();
    if (handle->easy == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
    handle->authorization = options.authorization;
    CURL* easy = handle->easy;
    // Each option's result is checked in order; on the first failure the returned error carries
    // its text, and the Handle's destructor frees the easy handle.
    for (const CURLcode code : {
             curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
             curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
             curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error),
             curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket),
             curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(options.connect_timeout.count())),
             curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(options.total_timeout.count())),
         }) {
        if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    }
    return Client(std::move(handle));
}

std::expected<Response, TransportError> Client::get(const Request& request,
                                                    const SkipBody& skip_body,
                                                    std::stop_token stop) {
    CURL* easy = handle_->easy;
    // The only header this client adds.
    if (handle_->headers != nullptr) {
        curl_slist_free_all(handle_->headers);
        handle_->headers = nullptr;
    }
    // The request's value wins: a client value "Bearer a" with a request value "Bearer b" sends
    // "Bearer b".
    const auto& authorization =
        request.authorization ? request.authorization : handle_->authorization;
    if (authorization) {
        const std::string header = "Authorization: " + *authorization;
        handle_->headers = curl_slist_append(nullptr, header.c_str());
        if (handle_->headers == nullptr)
            return std::unexpected(TransportError{false, "out of memory"});
    }

    Transfer transfer;
    transfer.easy = easy;
    transfer.skip_body = &skip_body;
    transfer.stop = &stop;
    // Cleared so a message left by an earlier request is not reported for this one.
    handle_->error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle_->headers);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    if (stop.stop_possible()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(easy);
    auto failure = [&] {
        return TransportError{code == CURLE_OPERATION_TIMEDOUT,
                              handle_->error[0] != '\0' ? std::string(handle_->error)
                                                        : std::string(curl_easy_strerror(code))};
    };
    // Three outcomes. A failure before any final headers is a TransportError. A skip is a Response
    // with body_skipped. A failure after the headers, such as a timeout mid-body, is a Response
    // with body_error and an empty body.
    if (code != CURLE_OK && !transfer.skipped && !transfer.headers_done) {
        return std::unexpected(failure());
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Response response;
    response.status = static_cast<std::uint16_t>(status);
    response.body_skipped = transfer.skipped;
    if (code != CURLE_OK && !transfer.skipped) {
        response.body_error = failure();
    } else if (!transfer.skipped) {
        response.body = std::move(transfer.body);
    }
    return response;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view text) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            // For example, pairs {"q","a b&c"} and {"n","1"} give "q=a+b%26c&n=1".
            const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                               (byte >= 'a' && byte <= 'z') || byte == '*' || byte == '-' ||
                               byte == '.' || byte == '_';
            if (plain) {
                out.push_back(c);
            } else if (byte == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                // High nibble, then low: byte 0xE9 becomes "%E9".
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0x0F]);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        encode(out, name);
        out.push_back('=');
        encode(out, value);
    }
    return out;
}

std::string with_query(std::string_view url, std::string_view query) {
    if (query.empty()) return std::string(url);
    // With no '#', find gives npos and substr keeps the whole URL.
    const auto hash = url.find('#');
    const std::string_view before = url.substr(0, hash);
    std::string out(before);
    const auto question = before.find('?');
    if (question == std::string_view::npos) {
        out.push_back('?');
    } else if (question + 1 < before.size()) {
        out.push_back('&');
    }
    out.append(query);
    if (hash != std::string_view::npos) out.append(url.substr(hash));
    return out;
}

}  // namespace korvane::http
