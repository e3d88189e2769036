// The HTTP side of the agent access server: the listener on the loopback
// interface, its connections with their deadlines, the workers that answer
// judged requests, and the bearer check in front of the transport.
#include "mcp/listener.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mcp/request_reader.h"

namespace korvane::mcp::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using transport::HttpReply;
using transport::HttpRequest;

namespace {

using Clock = std::chrono::steady_clock;

// Threads, started as requests need them up to a bound, that answer the
// requests which passed their checks: an answer may block for long (a call
// to Quarn, a wait for the user's approval), which must hold up no other
// connection. The threads belong to the owner given; a stop lets idle ones
// end at once and busy ones after their request.
class WorkerPool {
  public:
    WorkerPool(ThreadGroup& owner, std::size_t most)
        : owner_(owner), most_(std::max<std::size_t>(most, 1)) {}

    // False when no thread could be started to run it.
    bool post(std::function<void()> job) {
        bool start = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->jobs.push_back(std::move(job));
            if (shared_->jobs.size() > shared_->idle && shared_->threads < most_) {
                ++shared_->threads;
                start = true;
            }
        }
        shared_->ready.notify_one();
        if (!start) return true;
        auto started =
            owner_.spawn("agent access worker",
                         [shared = shared_](std::stop_token stop) { work(*shared, stop); });
        if (started) return true;
        std::fprintf(stderr, "agent access: could not start a worker: %s\n",
                     started.error().c_str());
        std::lock_guard lock(shared_->mutex);
        --shared_->threads;
        if (shared_->threads > 0) return true;
        shared_->jobs.pop_back();
        return false;
    }

    void stop() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->ready.notify_all();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<std::function<void()>> jobs;  // guarded by mutex
        std::size_t threads = 0;                 // guarded by mutex
        std::size_t idle = 0;                    // guarded by mutex
        bool stopping = false;                   // guarded by mutex
    };

    static void work(Shared& shared, const std::stop_token& stop) {
        std::unique_lock lock(shared.mutex);
        while (true) {
            ++shared.idle;
            shared.ready.wait(lock, stop, [&] { return !shared.jobs.empty() || shared.stopping; });
            --shared.idle;
            // Requests already taken in are answered, also when stopping;
            // the owner's own stop ends the thread at once.
            if (shared.jobs.empty() || stop.stop_requested()) break;
            auto job = std::move(shared.jobs.front());
            shared.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        --shared.threads;
    }

    ThreadGroup& owner_;
    const std::size_t most_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class Connection;

// The open connections, and those among them that have sent no complete
// head yet, longest waiting first: past the bound, that one makes room.
class Registry {
  public:
    using Waiting = std::list<std::weak_ptr<Connection>>;

    explicit Registry(std::size_t most) : most_(most) {}

    // Takes a new connection in, waiting for its first head. The one to
    // close to make room for it: the longest waiting, or the new one itself
    // when every other is busy.
    std::shared_ptr<Connection> admit(const std::shared_ptr<Connection>& connection);
    // Takes the longest waiting connection out of the list, for the caller
    // to close; none when every connection is busy.
    std::shared_ptr<Connection> make_room();
    // The connection waits for a head from now on.
    void wait_for_head(Connection& connection);
    // Its head has come (or it is refused or ends).
    void head_came(Connection& connection);
    // It ends; true when it was the last one open.
    bool leave(Connection& connection);
    std::vector<std::shared_ptr<Connection>> open() const;
    bool empty() const;

  private:
    // The caller holds mutex_.
    std::shared_ptr<Connection> longest_waiting();

    const std::size_t most_;
    mutable std::mutex mutex_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> open_;  // guarded by mutex_
    Waiting waiting_;                                                        // guarded by mutex_
};

}  // namespace

struct Serving::Core : std::enable_shared_from_this<Serving::Core> {
    Core(const Options& options, ThreadGroup& owner)
        : options(options), workers(owner, options.workers), registry(options.max_connections) {}

    ~Core() {
        // What lives on the services goes before them, and the first
        // service (whose pending accept holds a socket of another) first.
        stop_signal.reset();
        retry_timer.reset();
        stop_timer.reset();
        acceptor.reset();
        for (auto& io : ios)
            io.reset();
    }

    // Makes the stop signal, the I/O services and the listening socket;
    // false (errno set) when the system refuses the descriptors they need.
    bool make() {
        // First, so that a process out of descriptors is told so here.
        const int signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (signal_fd < 0) return false;
        try {
            for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i)
                ios.push_back(std::make_unique<net::io_context>(1));
            acceptor.emplace(*ios.front());
            stop_timer.emplace(*ios.front());
            retry_timer.emplace(*ios.front());
            stop_signal.emplace(*ios.front(), signal_fd);
            return true;
        } catch (const boost::system::system_error& e) {
            if (!stop_signal) ::close(signal_fd);
            stop_signal.reset();
            retry_timer.reset();
            stop_timer.reset();
            acceptor.reset();
            ios.clear();
            errno = e.code().value();
            return false;
        }
    }

    void accept();
    void admit(tcp::socket socket);
    void begin_stop();
    void connection_left();
    void run_io(net::io_context& io);

    std::optional<HttpReply> judge(const HttpRequest& head) const {
        if (auto refused = check_bearer(head.headers, expected_authorization)) return refused;
        return transport->check_head(head);
    }

    const Options options;
    WorkerPool workers;
    Registry registry;
    std::optional<transport::Transport> transport;
    std::string expected_authorization;
    const RequestReader::Judge judge_head = [this](const HttpRequest& head) { return judge(head); };
    std::atomic<bool> stopped{false};
    // Why serving ended before it was stopped, or none; set on the first
    // service's thread.
    std::optional<std::string> failure;
    // One service per I/O thread, run by that thread alone, so that no
    // step of a connection passes between threads. The first also takes
    // the listener's own steps: accepting, the stop. Declared before what
    // lives on them; the destructor orders the rest.
    std::vector<std::unique_ptr<net::io_context>> ios;
    // Keep every service running while the server serves, with
    // connections or without.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> serving;
    // The service the next connection goes to; on the first service.
    std::size_t next_io = 0;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> stop_timer;
    std::optional<net::steady_timer> retry_timer;
    // Readable once the server is to stop: a write to it is all a stop
    // needs from whichever thread asks, also before serving has started.
    std::optional<net::posix::stream_descriptor> stop_signal;
    // Whether the stop's grace is running; on the first service.
    bool stopping = false;
};

namespace {

// One client connection. Its own steps run on its I/O thread: reading,
// judging each request, answering what cannot wait, writing. A request that
// passed goes to a worker, which sends the reply itself when the socket
// takes it at once (the usual case) and hands the connection back; that
// single hand-off is all a request costs. A request is taken up only once
// the one before it is answered. Every wait on the client has a deadline: a
// head within head_time of its first byte, a body or a reply within
// body_time, the next request within idle_time; none runs while a worker
// answers.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Serving::Core& core)
        : socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          core_(core),
          reader_(core.judge_head) {}

    // These run on the connection's I/O thread.
    void start() {
        arm(Clock::now() + core_.options.idle_time);
        read();
    }
    // The server stops: an answer on its way may go out; everything else
    // ends now.
    void stop() {
        stopping_ = true;
        take_back();
        if (!answering_) close();
    }
    void close() {
        if (closed_) return;
        {
            std::lock_guard lock(send_mutex_);
            closed_ = true;
            beast::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
        }
        deadline_.cancel();
        if (core_.registry.leave(*this)) core_.connection_left();
    }

    net::any_io_executor executor() { return socket_.get_executor(); }

    // Where it is in the registry's list of connections waiting for a
    // head; guarded by the registry.
    std::optional<Registry::Waiting::iterator> waiting_at;

  private:
    using Phase = RequestReader::Phase;
    // What follows a write.
    enum class Then { Close, NextRequest, ReadBody };

    // What a worker leaves for the connection's thread: the part of the
    // reply the socket did not take, whether sending failed or the
    // connection is to end, and when the answer was done.
    struct Answered {
        std::string rest;
        bool failed = false;
        bool close_after = false;
        Clock::time_point at;
    };

    static constexpr std::size_t kFirstRead = 1024;

    // The answer to a request whose answering threw.
    static HttpReply failed(const std::exception& e) {
        std::fprintf(stderr, "agent access: request failed: %s\n", e.what());
        return HttpReply{500, {}, ""};
    }

    // Whether the connection ends after this reply: the client asked for
    // it, the server stops, or the server failed.
    static bool ends_after(const HttpReply& reply, bool client_closes, bool stopped) {
        return client_closes || stopped || reply.status >= 500;
    }
    static constexpr std::size_t kRead = 16 * 1024;

    bool busy() const { return answering_ || writing_; }

    void arm(Clock::time_point when) {
        deadline_.expires_at(when);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // A deadline moved or cancelled meanwhile has not passed.
            if (!ec && !self->closed_ && Clock::now() >= self->deadline_.expiry()) {
                self->on_deadline();
            }
        });
    }

    void on_deadline() {
        if (answering_) {
            // The worker may be done; if not, the client waits for us, not
            // we for it, and only the time since the answer counts.
            take_back();
            if (answering_) arm(Clock::now() + core_.options.idle_time);
            return;
        }
        close();
    }

    // Keeps one read pending while fewer than a head's worth of bytes wait;
    // bytes that come while a request is answered wait too. A read lands in
    // a buffer of its own, which nothing else touches while it is pending.
    void read() {
        if (reading_ || closed_ || peer_done_ || unread_.size() >= kHeadLimit) return;
        reading_ = true;
        // An idle connection holds a small buffer: most heads fit in it.
        const bool idle = reader_.phase() == Phase::Idle && unread_.empty() && !busy();
        landing_.resize(idle ? kFirstRead : kRead);
        socket_.async_read_some(net::buffer(landing_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(const beast::error_code& ec, std::size_t n) {
        reading_ = false;
        if (closed_) return;
        // A client that has said all it will still gets the answer it waits
        // for.
        if (ec == net::error::eof && busy()) {
            peer_done_ = true;
            if (answering_) note_input();
            return;
        }
        // A stopped server takes up nothing more, even before its stop has
        // reached this connection.
        if (ec || (core_.stopped && !busy())) return close();
        unread_.append(landing_.data(), n);
        if (answering_) note_input();
        if (!busy()) process();
        read();
    }

    // Acts on what the buffered bytes make of the current request.
    void process() {
        if (closed_ || busy()) return;
        const auto before = reader_.phase();
        std::size_t used = 0;
        const auto step = reader_.read(unread_, used);
        unread_.erase(0, used);
        const auto after = reader_.phase();
        const auto now = Clock::now();
        if (before == Phase::Idle && after != Phase::Idle) arm(now + core_.options.head_time);
        if ((before == Phase::Idle || before == Phase::Head) && after != Phase::Head &&
            after != Phase::Idle) {
            core_.registry.head_came(*this);
        }
        if (before != Phase::Body && after == Phase::Body) {
            body_since_ = now;
            arm(body_since_ + core_.options.body_time);
        }
        switch (step) {
            case RequestReader::Step::NeedMore:
                if (peer_done_) return close();
                return read();
            case RequestReader::Step::Continue:
                return write(std::string(kContinue), Then::ReadBody);
            case RequestReader::Step::Refused:
                return write(reply_text(reader_.reply(), reader_.closes()),
                             reader_.closes() ? Then::Close : Then::NextRequest);
            case RequestReader::Step::Ready:
                return answer(reader_.take_request());
        }
    }

    // Answers the request: at once when nothing in it may wait, else on a
    // worker, which sends the reply itself.
    void answer(HttpRequest request) {
        std::variant<HttpReply, transport::Transport::Waiting> begun;
        try {
            begun = core_.transport->begin(request);
        } catch (const std::exception& e) {
            begun = failed(e);
        }
        if (auto* reply = std::get_if<HttpReply>(&begun)) {
            const bool close_after = ends_after(*reply, reader_.closes(), core_.stopped);
            return write(reply_text(*reply, close_after),
                         close_after ? Then::Close : Then::NextRequest);
        }
        answering_ = true;
        handed_over_.store(true);
        // Bytes behind this request, or the client's end, wait already.
        input_waiting_.store(peer_done_ || !unread_.empty());
        // The client waits for us now, not we for it: this deadline only
        // looks in on the answer, and counts from its end (on_deadline).
        arm(Clock::now() + core_.options.idle_time);
        // The job keeps the server's core, and so the I/O service it posts
        // to, alive, and the connection until it is handed back.
        auto job = [core = core_.shared_from_this(), self = shared_from_this(),
                    closes = reader_.closes(),
                    waiting = std::get<transport::Transport::Waiting>(std::move(begun))] {
            HttpReply reply;
            try {
                reply = waiting();
            } catch (const std::exception& e) {
                reply = failed(e);
            }
            const bool close_after = ends_after(reply, closes, core->stopped);
            std::string text = reply_text(reply, close_after);
            const auto sent = self->send_now(text);
            text.erase(0, sent.value_or(text.size()));
            const bool needs_thread = !text.empty() || !sent || close_after;
            self->answer_ = {std::move(text), !sent.has_value(), close_after, Clock::now()};
            // It waits for its next head from now on (and may make room for
            // another connection), before its thread can take it back.
            if (!needs_thread) core->registry.wait_for_head(*self);
            self->handed_over_.store(false);
            // The connection's thread takes it back at once when something
            // waits there; otherwise when the client next sends, or when its
            // deadline looks in, which costs no wake-up.
            if (needs_thread || self->input_waiting_.load()) {
                auto executor = self->executor();
                net::post(executor, [self] { self->take_back(); });
            }
        };
        if (!core_.workers.post(std::move(job))) {
            answering_ = false;
            handed_over_.store(false);
            answered({reply_text(HttpReply{503, {}, ""}, true), false, true, Clock::now()});
        }
    }

    // On the I/O thread: bytes (or the end of them) came while a worker
    // answers. Of this and the worker's end, the one that comes second
    // takes the connection back, so neither misses the other.
    void note_input() {
        input_waiting_.store(true);
        if (!handed_over_.load()) take_back();
    }

    // On the I/O thread, once the worker is done (a no-op before that, and
    // after the first call).
    void take_back() {
        if (!answering_ || handed_over_.load()) return;
        answering_ = false;
        answered(std::move(answer_));
    }

    // On the worker: sends what the socket takes without waiting. The count
    // sent; none when the connection is gone or broken.
    std::optional<std::size_t> send_now(std::string_view text) {
        std::lock_guard lock(send_mutex_);
        if (closed_) return std::nullopt;
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(socket_.native_handle(), text.data() + sent,
                                     text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return std::nullopt;
            }
        }
        return sent;
    }

    void answered(Answered answer) {
        if (closed_) return;
        if (answer.failed) return close();
        const Then then = answer.close_after ? Then::Close : Then::NextRequest;
        if (!answer.rest.empty()) return write(std::move(answer.rest), then);
        carry_on(then, answer.at);
    }

    void write(std::string text, Then then) {
        writing_ = true;
        out_ = std::move(text);
        arm(Clock::now() + core_.options.body_time);
        net::async_write(socket_, net::buffer(out_),
                         [self = shared_from_this(), then](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (self->closed_) return;
                             if (ec) return self->close();
                             self->carry_on(then, Clock::now());
                         });
    }

    // `idle_since`: when the connection last had something to do.
    void carry_on(Then then, Clock::time_point idle_since) {
        if (then == Then::Close || stopping_) return close();
        if (then == Then::NextRequest) {
            reader_.next();
            core_.registry.wait_for_head(*this);
            arm(idle_since + core_.options.idle_time);
        } else {
            arm(body_since_ + core_.options.body_time);
        }
        // What the client sent on (a body after leave, or the next request
        // behind this one) may be buffered already.
        process();
        read();
    }

    tcp::socket socket_;
    net::steady_timer deadline_;
    Serving::Core& core_;
    RequestReader reader_;
    // Where a pending read puts its bytes, and the bytes not read yet.
    std::vector<char> landing_;
    std::string unread_;
    std::string out_;
    Clock::time_point body_since_;
    // Held by the worker while it sends and by close(), so that the worker
    // never writes to a descriptor closed, or reused, meanwhile.
    std::mutex send_mutex_;
    // Written on the I/O thread under send_mutex_; read there, or by the
    // worker under send_mutex_.
    bool closed_ = false;
    bool reading_ = false;
    // A worker answers a request of this connection, or has answered it and
    // the connection's thread has not taken it back yet.
    bool answering_ = false;
    // While true, the worker has the request; it leaves answer_ before it
    // sets this false.
    std::atomic<bool> handed_over_{false};
    // Set on the I/O thread when bytes (or their end) came while answering.
    std::atomic<bool> input_waiting_{false};
    Answered answer_;
    // A refusal, a leave to send, or the rest of a reply is being written.
    bool writing_ = false;
    // The client has closed its side.
    bool peer_done_ = false;
    bool stopping_ = false;
};

std::shared_ptr<Connection> Registry::longest_waiting() {
    std::shared_ptr<Connection> found;
    while (!waiting_.empty() && !found) {
        found = waiting_.front().lock();
        if (found) found->waiting_at.reset();
        waiting_.pop_front();
    }
    return found;
}

std::shared_ptr<Connection> Registry::make_room() {
    std::lock_guard lock(mutex_);
    return longest_waiting();
}

std::shared_ptr<Connection> Registry::admit(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Connection> to_close;
    if (open_.size() >= most_) {
        to_close = longest_waiting();
        if (!to_close) return connection;
    }
    open_.emplace(connection.get(), connection);
    // It waits for its first head from the moment it is taken in.
    connection->waiting_at = waiting_.insert(waiting_.end(), connection);
    return to_close;
}

void Registry::wait_for_head(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (connection.waiting_at || !open_.contains(&connection)) return;
    connection.waiting_at = waiting_.insert(waiting_.end(), open_.at(&connection));
}

void Registry::head_came(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (auto at = std::exchange(connection.waiting_at, std::nullopt)) waiting_.erase(*at);
}

bool Registry::leave(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (auto at = std::exchange(connection.waiting_at, std::nullopt)) waiting_.erase(*at);
    return open_.erase(&connection) > 0 && open_.empty();
}

std::vector<std::shared_ptr<Connection>> Registry::open() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(open_.size());
    for (const auto& [key, weak] : open_) {
        if (auto connection = weak.lock()) out.push_back(std::move(connection));
    }
    return out;
}

bool Registry::empty() const {
    std::lock_guard lock(mutex_);
    return open_.empty();
}

// Errors of accept that a moment's wait may cure: the process or the system
// is out of descriptors or memory for now.
bool passing(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec.value() == ENFILE ||
           ec == net::error::connection_aborted;
}

}  // namespace

void Serving::Core::accept() {
    net::io_context& io = *ios[next_io++ % ios.size()];
    acceptor->async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        if (stopped) return;
        if (!ec) {
            admit(std::move(socket));
            return accept();
        }
        if (passing(ec)) {
            // Out of descriptors: the connection that has waited longest for
            // a head gives its own back.
            if (auto to_close = registry.make_room()) {
                net::post(to_close->executor(), [to_close] { to_close->close(); });
            }
            retry_timer->expires_after(std::chrono::milliseconds(10));
            retry_timer->async_wait([this](beast::error_code waited) {
                if (!waited && !stopped) accept();
            });
            return;
        }
        failure = ec.message();
        begin_stop();
    });
}

void Serving::Core::admit(tcp::socket socket) {
    beast::error_code ignored;
    // A reply goes out in one write; none may wait for the acknowledgement
    // of an earlier one.
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    if (auto to_close = registry.admit(connection)) {
        net::post(to_close->executor(), [to_close] { to_close->close(); });
        if (to_close == connection) return;
    }
    net::post(connection->executor(), [connection] { connection->start(); });
}

// On the first service: stops accepting and ends every connection, but
// those whose reply is on its way, which get the grace.
void Serving::Core::begin_stop() {
    if (stopping) return;
    stopping = true;
    stopped = true;
    workers.stop();
    // Each service ends once its last connection has.
    serving.clear();
    beast::error_code ignored;
    acceptor->close(ignored);
    retry_timer->cancel();
    stop_signal->cancel(ignored);
    for (auto& connection : registry.open()) {
        net::post(connection->executor(), [connection] { connection->stop(); });
    }
    if (registry.empty()) return;
    stop_timer->expires_after(options.stop_grace);
    stop_timer->async_wait([this](beast::error_code ec) {
        if (ec) return;
        for (auto& connection : registry.open()) {
            net::post(connection->executor(), [connection] { connection->close(); });
        }
    });
}

// The last connection has gone: a stop then waits no longer.
void Serving::Core::connection_left() {
    net::post(*ios.front(), [this] {
        if (stopping && registry.empty()) stop_timer->cancel();
    });
}

void Serving::Core::run_io(net::io_context& io) {
    while (true) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "agent access: a connection failed: %s\n", e.what());
        }
    }
}

Serving::Serving(const Options& options, ThreadGroup& workers_owner)
    : core_(std::make_shared<Core>(options, workers_owner)) {
    core_->make();
}

Serving::~Serving() = default;

bool Serving::ready() const {
    return !core_->ios.empty();
}

int Serving::bind_loopback() {
    beast::error_code ec;
    tcp::acceptor& acceptor = *core_->acceptor;
    const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    return bound.port();
}

void Serving::route_to(std::string allowed_host, transport::SessionFactory factory,
                       std::string expected_authorization) {
    core_->transport.emplace(std::move(allowed_host), std::move(factory));
    core_->expected_authorization = std::move(expected_authorization);
}

std::optional<std::string> Serving::serve() {
    Core& core = *core_;
    if (core.stopped) return std::nullopt;
    for (auto& io : core.ios)
        core.serving.push_back(net::make_work_guard(*io));
    net::post(*core.ios.front(), [&core] {
        core.stop_signal->async_wait(net::posix::stream_descriptor::wait_read,
                                     [&core](beast::error_code ec) {
                                         if (!ec) core.begin_stop();
                                     });
        core.accept();
    });
    {
        std::vector<std::jthread> others;
        for (std::size_t i = 1; i < core.ios.size(); ++i)
            others.emplace_back([&core, &io = *core.ios[i]] { core.run_io(io); });
        core.run_io(*core.ios.front());
    }
    return core.failure;
}

void Serving::halt() {
    if (core_->stopped.exchange(true)) return;
    core_->workers.stop();
    if (!core_->stop_signal) return;
    const std::uint64_t one = 1;
    if (::write(core_->stop_signal->native_handle(), &one, sizeof one) < 0) {
        // Already signalled: the counter only grows.
    }
}

void Serving::release() {
    beast::error_code ignored;
    if (core_->acceptor) core_->acceptor->close(ignored);
}

bool Serving::stopped() const {
    return core_->stopped;
}

std::optional<HttpReply> Serving::judge(const HttpRequest& head) const {
    return core_->judge(head);
}

std::optional<HttpReply> check_bearer(const transport::Headers& headers,
                                      std::string_view expected) {
    const auto value = transport::first_header(headers, "Authorization");
    bool pass = value.has_value();
    if (pass) {
        for (const char c : *value) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && byte != '\t') || byte > 0x7e) pass = false;
        }
    }
    if (pass && value->size() == expected.size()) {
        // Every byte is compared, whatever the earlier ones gave.
        unsigned char difference = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            difference |= static_cast<unsigned char>((*value)[i] ^ expected[i]);
        }
        pass = difference == 0;
    } else {
        pass = false;
    }
    if (pass) return std::nullopt;
    return HttpReply{401, {}, std::string(kBearerRefusal)};
}

}  // namespace korvane::mcp::server
