// The HTTP client of every request to Quarn: libcurl, one easy handle per
// request, the caller's connect and total time-outs, and at most one added
// header, the authorization, which is never logged (libcurl shows headers
// only in verbose mode, which is never switched on). Redirects are not
// followed, so a credential never travels on to another address.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    // The value of an `Authorization` header sent with every request of the
    // client; none for a client that adds no header of its own.
    std::optional<std::string> authorization;
};

// One request under construction.
struct Request {
    std::string url;
    // The value of an `Authorization` header for this request alone.
    std::optional<std::string> authorization;
};

// A failure of the transfer itself.
struct TransportError {
    bool timed_out = false;
    // The library's description of what went wrong.
    std::string text;
};

struct Response {
    std::uint16_t status = 0;
    // The body's bytes as they came; empty when it was skipped or could not
    // be read whole.
    std::string body;
    // Set when the status and headers came but the body could not be read to
    // its end: the connection broke, the total time-out ran out, or a stop
    // was requested.
    std::optional<TransportError> body_error;
    // The body was not read because `skip_body` asked so.
    bool body_skipped = false;
};

// Ends the transfer once the headers of a final answer with this status are in.
using SkipBody = std::function<bool(long status)>;

class Client {
  public:
    // A new easy handle with the options set; the library's error text when
    // it cannot be made.
    static std::expected<Client, std::string> create(const ClientOptions& options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends one GET. A stop request ends the transfer at once.
    std::expected<Response, TransportError> get(const Request& request,
                                                const SkipBody& skip_body = {},
                                                std::stop_token stop = {});

  private:
    struct Handle;
    explicit Client(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// Name-value pairs written as an application/x-www-form-urlencoded query:
// ASCII letters, digits and "*-._" as they are, a space as "+", every other
// byte as "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// `url` with the query appended after "?" (or after "&" when it has a query
// already), before any fragment; unchanged for an empty query.
std::string with_query(std::string_view url, std::string_view query);

}  // namespace korvane::http
