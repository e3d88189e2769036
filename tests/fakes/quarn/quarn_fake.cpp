/*
 * Runs an httplib server on its own listener thread and sends every request, whatever its method
 * or path, through one dispatcher. The dispatcher copies the request into a FakeRequest, picks a
 * handler from the registered routes and turns the handler's FakeReply into an httplib response.
 * Routes, the unmatched reply, the request log and the observer live in Impl under one mutex, so a
 * test can register routes and read the log while serving threads run. Replies that delay, stall
 * or never answer block on a condition variable, and stop() wakes them before it stops the server
 * and joins the listener. serve_laboratory scripts a laboratory's endpoints through the same route
 * API.
 */
#include "quarn_fake.h"

#include "encoding.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvane::testing {
namespace {

// Compares the lowercased bytes; the cast to unsigned char keeps negative chars out of tolower's
// domain. Sizes are checked first, so "Host" against "Hosts" is false without a scan.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Drops one leading slash, then splits on every slash and keeps empty segments: "/a//b/" gives
// "a", "", "b", "", and both "" and "/" give one empty segment. The views point into the caller's
// string, which must outlive the result.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Names httplib adds to a request's headers on its own; they were never sent.
bool is_synthetic_header(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// One registration: a method, the pattern already split by split_path, and the handler to call.
struct Route {
    std::string method;
    std::vector<std::string> pattern;
    FakeHandler handler;

    // The captures when the raw path matches.
    std::optional<std::map<std::string, std::string>> match(std::string_view method_,
                                                            std::string_view path) const {
        // "*" accepts any method; otherwise the comparison is exact and case-sensitive, so "get"
        // does not match "GET".
        if (method != "*" && method != method_) return std::nullopt;
        const auto segments = split_path(path);
        std::map<std::string, std::string> params;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const std::string& part = pattern[i];
            if (part == "*" && i + 1 == pattern.size()) return params;
            if (i >= segments.size()) return std::nullopt;
            // Splitting uses the still-encoded path, so "%2F" stays inside one segment; only the
            // captured value is decoded.
            if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
                params[part.substr(1, part.size() - 2)] = percent_decode(segments[i]);
            } else if (part != segments[i]) {
                return std::nullopt;
            }
        }
        // Without a trailing "*" the segment counts must agree, so pattern "/a" rejects "/a/b" and
        // also "/a/", which splits into "a" and "".
        if (segments.size() != pattern.size()) return std::nullopt;
        return params;
    }
};

}  // namespace

// A linear scan in arrival order, so when a header is repeated the first one wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t FakeRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const auto& pair) { return iequals(pair.first, name); }));
}

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    return raw(status, body.dump());
}

FakeReply FakeReply::raw(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::cut(int status, std::string body, std::size_t sent) {
    FakeReply reply = raw(status, std::move(body));
    reply.cut_after = sent;
    return reply;
}

// Unlike raw, labels the body as UTF-8 plain text; the default unmatched answer and handler
// failures use it.
FakeReply FakeReply::text(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
}

// Holds the state the serving threads share. host, port and listener are set once in the
// constructor. The fields from mutex down are read and written under mutex by serving threads and
// by the test.
struct QuarnFake::Impl {
    httplib::Server server;
    std::string host;
    int port = 0;
    std::thread listener;
    // Set by the listener thread when listen_after_bind returns, so stop() does not spin forever
    // on a server that never reached its loop.
    std::atomic<bool> listen_done{false};

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set only by stop(). wait() reads it under mutex, so a waiter sees it whether it starts
    // before or after the notify.
    bool stopping = false;
    std::vector<Route> routes;  // guarded by mutex
    FakeReply unmatched = FakeReply::text(404, "no route for this request");
    std::vector<FakeRequest> log;
    std::function<void(const FakeRequest&, int)> observer;

    void serve(const httplib::Request& req, httplib::Response& res);
    // Waits up to `how_long` (forever when none); false when the fake stops.
    bool wait(std::optional<std::chrono::milliseconds> how_long);
};

bool QuarnFake::Impl::wait(std::optional<std::chrono::milliseconds> how_long) {
    std::unique_lock lock(mutex);
    if (!how_long) {
        wake.wait(lock, [&] { return stopping; });
        return false;
    }
    // With a predicate, wait_for returns the predicate's value, which is true once stopping is
    // set. Negating it gives true only when the whole delay passed.
    return !wake.wait_for(lock, *how_long, [&] { return stopping; });
}

void QuarnFake::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    FakeRequest request;
    request.method = req.method;
    request.target = req.target;
    // Cuts at the first "?" without decoding anything; with no "?", find gives npos and the whole
    // target is kept.
    request.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [name, value] : req.headers) {
        if (!is_synthetic_header(name)) request.headers.emplace_back(name, value);
    }
    request.body = req.body;

    FakeHandler handler;
    {
        std::lock_guard lock(mutex);
        // Searches newest first, so a later on() for the same method and path overrides an earlier
        // one without removing it.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (auto params = it->match(request.method, request.path)) {
                request.params = std::move(*params);
                handler = it->handler;
                break;
            }
        }
        // The unmatched reply is copied under the lock, so a later on_unmatched call does not
        // change this request's answer.
        if (!handler) {
            handler = [reply = unmatched](const FakeRequest&) { return reply; };
        }
    }

    FakeReply reply;
    try {
        // The handler runs outside the lock, so it may call on(), requests() or block without
        // stalling other requests.
        reply = handler(request);
    } catch (const std::exception& e) {
        reply = FakeReply::text(500, std::string("fake handler failed: ") + e.what());
    }

    // The request is logged before any delay or stall, so tests see it while its answer is still
    // held back. The observer is copied under the lock and called after release, so it may itself
    // use the fake.
    std::function<void(const FakeRequest&, int)> notify;
    {
        std::lock_guard lock(mutex);
        log.push_back(request);
        notify = observer;
    }
    // A reply that never answers is reported with status 0.
    if (notify) notify(request, reply.no_answer ? 0 : reply.status);

    if (reply.no_answer) {
        // Blocks this serving thread until stop(). Then a provider that gives up on its first call
        // ends the exchange.
        wait(std::nullopt);
        // The fake is stopping; close without a word.
        res.set_content_provider(
            1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    // A delay cut short by stop() returns without filling res.
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;

    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        res.set_header(name, value);
    // cut_after is checked before stall_after, so a reply with both is cut. Content-Length
    // announces the whole body while only the clamped count is written: cut(200, "abcdef", 3)
    // writes "abc" against a length of 6, and a count above the size is clamped to it.
    if (reply.cut_after) {
        const std::size_t sent = std::min(*reply.cut_after, reply.body.size());
        res.set_content_provider(
            reply.body.size(), reply.content_type,
            [body = reply.body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Bytes are written only on the first call, at offset 0; a count of 0 writes no
                // body bytes at all.
                if (offset == 0 && sent > 0) sink.write(body.data(), sent);
                return false;  // ends the connection short of the announced length
            });
        return;
    }
    // Works like a cut, except that after the partial write the provider blocks in wait() until
    // stop(), so the connection stays open with the body short.
    if (reply.stall_after) {
        const std::size_t sent = std::min(*reply.stall_after, reply.body.size());
        res.set_content_provider(reply.body.size(), reply.content_type,
                                 [this, body = reply.body, sent](std::size_t offset, std::size_t,
                                                                 httplib::DataSink& sink) {
                                     if (offset == 0 && sent > 0) sink.write(body.data(), sent);
                                     wait(std::nullopt);
                                     return false;
                                 });
        return;
    }
    // A 204 with an empty body gets no content at all; any other reply, even one with an empty
    // body, is given its body and content type through set_content.
    if (!reply.body.empty() || reply.status != 204) {
        res.set_content(reply.body, reply.content_type);
    }
}

// One catch-all handler per listed method forwards to serve(); the pattern "[\s\S]*" matches any
// path. The lambdas hold a raw Impl pointer, which stays valid because stop() joins the listener
// before impl_ is destroyed.
QuarnFake::QuarnFake(const std::string& host, int port) : impl_(std::make_unique<Impl>()) {
    impl_->host = host;
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res);
    };
    const std::string any = "[\\s\\S]*";
    impl_->server.Get(any, handler);
    impl_->server.Post(any, handler);
    impl_->server.Put(any, handler);
    impl_->server.Patch(any, handler);
    impl_->server.Delete(any, handler);
    impl_->server.Options(any, handler);
    // Allows one request per connection, so every request arrives on a fresh connection.
    impl_->server.set_keep_alive_max_count(1);
    // More serving threads than any client here opens connections at once,
    // so the fake never limits how many requests are in flight.
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    // With port 0 the system chooses and bind_to_any_port returns the chosen port. A fixed port is
    // kept only if the bind succeeds and becomes -1 otherwise.
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port(host);
    } else {
        impl_->port = impl_->server.bind_to_port(host, port) ? port : -1;
    }
    // Throws before any thread starts, so a failed constructor leaves no thread to join.
    if (impl_->port <= 0) throw std::runtime_error("quarn fake: cannot listen on " + host);
    // Binding already happened on the constructor's thread, so port() and origin() are valid at
    // once; only the accept loop runs on the listener.
    impl_->listener = std::thread([impl = impl_.get()] {
        impl->server.listen_after_bind();
        impl->listen_done = true;
    });
}

QuarnFake::~QuarnFake() {
    stop();
}

// Sets stopping and wakes every waiting reply before stopping the server, so serving threads
// blocked in wait() can return and their pool can finish. A second call, such as the destructor's,
// sets the flag again and skips the join because the listener is no longer joinable.
void QuarnFake::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->listener.joinable()) {
        // listen_after_bind may not have reached its loop yet; stop() only
        // takes effect on a running server.
        while (!impl_->server.is_running() && !impl_->listen_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        impl_->server.stop();
        impl_->listener.join();
    }
}

int QuarnFake::port() const {
    return impl_->port;
}

std::string QuarnFake::origin() const {
    return "http://" + impl_->host + ":" + std::to_string(impl_->port);
}

// Uses the same split_path as incoming requests, so slashes and empty segments line up:
// "/v0/projects/{id}" becomes "v0", "projects", "{id}". Routes are appended under the lock, and
// serve() searches them from the back.
void QuarnFake::on(std::string method, std::string pattern, FakeHandler handler) {
    Route route;
    route.method = std::move(method);
    for (const auto segment : split_path(pattern))
        route.pattern.emplace_back(segment);
    route.handler = std::move(handler);
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(std::move(route));
}

void QuarnFake::on(std::string method, std::string pattern, FakeReply reply) {
    on(std::move(method), std::move(pattern),
       [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

void QuarnFake::on_unmatched(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->unmatched = std::move(reply);
}

void QuarnFake::on_request(std::function<void(const FakeRequest&, int)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<FakeRequest> QuarnFake::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can read it while serving threads keep appending.
    return impl_->log;
}

std::vector<FakeRequest> QuarnFake::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<FakeRequest> out;
    for (const auto& request : impl_->log) {
        // An exact comparison against the still-encoded path without its query.
        if (request.path == path) out.push_back(request);
    }
    return out;
}

void QuarnFake::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void serve_laboratory(QuarnFake& fake, Laboratory laboratory) {
    // The laboratory sits behind a shared_ptr to const, so it outlives this call for as long as
    // the routes exist and the handlers cannot change it.
    auto lab = std::make_shared<const Laboratory>(std::move(laboratory));
    auto authorised = [lab](const FakeRequest& request) {
        const auto value = request.header("Authorization");
        // The header name is matched case-insensitively but "Bearer " is case-sensitive. A value
        // of exactly "Bearer " (7 characters) fails. With no key set, any non-empty token passes;
        // otherwise the text after the prefix must equal the key exactly.
        if (!value || !value->starts_with("Bearer ") || value->size() == 7) return false;
        return !lab->key || value->substr(7) == *lab->key;
    };
    const auto unauthorised = FakeReply::json(401, {{"message", "Unauthorized"}});

    fake.on("GET", "/v0/lab/upload-location", [=](const FakeRequest& request) {
        if (!authorised(request)) return unauthorised;
        // The checks run in order (authorisation, paused, missing project), so a paused laboratory
        // answers 204 even when it has no active project.
        if (lab->paused) return FakeReply::text(204, "");
        if (!lab->active_project) return FakeReply::json(404, {{"message", "Not Found"}});
        return FakeReply::json(200, *lab->active_project);
    });
    fake.on("GET", "/v0/projects/{id}", [=](const FakeRequest& request) {
        if (!authorised(request)) return unauthorised;
        // The pattern always captures "id", so at() finds it; the id is already percent-decoded
        // before the lookup.
        const auto it = lab->projects.find(request.params.at("id"));
        if (it == lab->projects.end()) return FakeReply::json(404, {{"message", "Not Found"}});
        return FakeReply::json(200, it->second);
    });
}

}  // namespace korvane::testing
