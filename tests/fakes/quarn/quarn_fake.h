// A local stand-in for Quarn: a real HTTP server on 127.0.0.1 with a port the
// system chooses. Routes are registered by method and path pattern, each
// answer is scriptable (status, headers, body, delay, a body cut off, no
// answer at all), and every request is recorded as it arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;
    // The request target exactly as sent, before any decoding.
    std::string target;
    // The target's path part (before "?"), still encoded.
    std::string path;
    // As received, names in the sender's spelling; the HTTP library has
    // decoded percent escapes in the values.
    HeaderList headers;
    std::string body;
    // Captures of the route pattern's {name} segments, percent-decoded.
    std::map<std::string, std::string> params;

    // The first header of that name (case-insensitive), and how many there are.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    HeaderList headers;
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Announces the whole body's Content-Length, sends only this many bytes
    // of it, then closes the connection.
    std::optional<std::size_t> cut_after;
    // Announces the whole body's Content-Length, sends only this many bytes
    // of it, then sends nothing more until the fake stops.
    std::optional<std::size_t> stall_after;
    // Never answers; the connection stays open until the client gives up or
    // the fake stops.
    bool no_answer = false;

    static FakeReply json(int status, const nlohmann::json& body);
    // `body` exactly as given, labelled as JSON whether or not it is.
    static FakeReply raw(int status, std::string body);
    // `body` announced whole but cut off after `sent` bytes.
    static FakeReply cut(int status, std::string body, std::size_t sent);
    static FakeReply text(int status, std::string body);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class QuarnFake {
  public:
    // Listens on `host` (port 0: the system chooses) and serves at once.
    explicit QuarnFake(const std::string& host = "127.0.0.1", int port = 0);
    ~QuarnFake();
    QuarnFake(const QuarnFake&) = delete;
    QuarnFake& operator=(const QuarnFake&) = delete;

    int port() const;
    // "http://HOST:PORT", the value for an API or web origin.
    std::string origin() const;

    // A route: `method` ("GET", ... or "*" for any) and a path pattern whose
    // segments are literal, "{name}" (one segment, captured) or a final "*"
    // (the rest). Matched against the raw path; the latest registration wins.
    void on(std::string method, std::string pattern, FakeHandler handler);
    void on(std::string method, std::string pattern, FakeReply reply);
    // The answer when no route matches (404 by default).
    void on_unmatched(FakeReply reply);

    // Called with each request and the status answered, on the serving thread.
    void on_request(std::function<void(const FakeRequest&, int status)> observer);

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(std::string_view path) const;
    void clear_requests();

    // Stops serving: waiting answers are released and every thread joined.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Quarn's public laboratory API as a laboratory sees it.
struct Laboratory {
    // The bearer key the laboratory accepts; none accepts any non-empty key.
    std::optional<std::string> key;
    // The active upload destination; none answers 404.
    std::optional<std::string> active_project;
    // Uploads paused: the upload location answers 204.
    bool paused = false;
    // Project records by id, answered as given.
    std::map<std::string, nlohmann::json> projects;
    // The laboratory's status record, answered as given.
    nlohmann::json status = {{"laboratoryCode", "LAB-DEMO"},
                             {"licences", nlohmann::json::array({"standard"})},
                             {"uploads", "active"}};
};

// Serves /v0/lab/upload-location, /v0/lab/status and /v0/projects/{id} for
// the laboratory.
// A missing or wrong key answers 401.
void serve_laboratory(QuarnFake& fake, Laboratory laboratory);

}  // namespace korvane::testing
