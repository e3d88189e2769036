// The HTTP side of the agent access server: the listener on the loopback
// interface, its connections with their deadlines, the workers that answer
// judged requests, and the bearer check in front of the transport.
#include "mcp/listener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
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

    // Makes the stop signal, the I/O service and the listening socket;
    // false (errno set) when the system refuses the descriptors they need.
    bool make() {
        // First, so that a process out of descriptors is told so here.
        const int signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (signal_fd < 0) return false;
        try {
            io.emplace(static_cast<int>(std::max<std::size_t>(options.io_threads, 1)));
            strand.emplace(net::make_strand(*io));
            acceptor.emplace(*strand);
            stop_timer.emplace(*strand);
            retry_timer.emplace(*strand);
            stop_signal.emplace(*strand, signal_fd);
            return true;
        } catch (const boost::system::system_error& e) {
            ::close(signal_fd);
            // What was made goes before the service it was made on.
            retry_timer.reset();
            stop_timer.reset();
            acceptor.reset();
            strand.reset();
            io.reset();
            errno = e.code().value();
            return false;
        }
    }

    void accept();
    void admit(tcp::socket socket);
    void begin_stop();
    void connection_left();
    void run_io();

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
    // Why serving ended before it was stopped, or none; set on the strand.
    std::optional<std::string> failure;
    // Declared after everything its handlers may still reach, so that it
    // goes first and takes those handlers with it.
    std::optional<net::io_context> io;
    // The listener's own steps and the stop are taken in turn on it.
    std::optional<net::strand<net::io_context::executor_type>> strand;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> stop_timer;
    std::optional<net::steady_timer> retry_timer;
    // Readable once the server is to stop: a write to it is all a stop
    // needs from whichever thread asks, also before serving has started.
    std::optional<net::posix::stream_descriptor> stop_signal;
    // Whether the stop's grace is running; on the strand.
    bool stopping = false;
};

namespace {

// One client connection: reads and judges each request on the I/O threads,
// hands those that passed to a worker and writes their replies. A request
// is read only after the one before it was answered. Every wait has its
// deadline: a head within head_time of its first byte, a body or a reply
// within body_time, the next request within idle_time.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Serving::Core& core)
        : stream_(std::move(socket)), core_(core), reader_(core.judge_head) {}

    // Each runs on the connection's strand.
    void start() { read(); }
    // The server stops: a reply on its way may go out; everything else ends
    // now.
    void stop() {
        stopping_ = true;
        if (!answering_) close();
    }
    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        if (core_.registry.leave(*this)) core_.connection_left();
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

    // Where it is in the registry's list of connections waiting for a
    // head; guarded by the registry.
    std::optional<Registry::Waiting::iterator> waiting_at;

  private:
    // What follows a write.
    enum class Then { Close, NextRequest, ReadBody };

    static constexpr std::size_t kFirstRead = 1024;
    static constexpr std::size_t kRead = 16 * 1024;

    void read() {
        switch (reader_.phase()) {
            case RequestReader::Phase::Idle:
                stream_.expires_after(core_.options.idle_time);
                break;
            case RequestReader::Phase::Head:
                stream_.expires_at(head_since_ + core_.options.head_time);
                break;
            default:
                stream_.expires_at(body_since_ + core_.options.body_time);
                break;
        }
        // An idle connection holds a small buffer: most heads fit in it.
        const std::size_t size =
            reader_.phase() == RequestReader::Phase::Idle && buffer_.size() == 0 ? kFirstRead
                                                                                 : kRead;
        stream_.async_read_some(buffer_.prepare(size),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(const beast::error_code& ec, std::size_t n) {
        if (closed_) return;
        // A stopped server serves nothing more, even before its stop has
        // reached this connection.
        if (ec || core_.stopped) return close();
        buffer_.commit(n);
        process();
    }

    // Acts on what the buffered bytes make of the current request.
    void process() {
        const auto before = reader_.phase();
        std::size_t used = 0;
        const auto* data = static_cast<const char*>(buffer_.data().data());
        const auto step = reader_.read({data, buffer_.size()}, used);
        buffer_.consume(used);
        using Phase = RequestReader::Phase;
        const auto after = reader_.phase();
        if (before == Phase::Idle && after != Phase::Idle) head_since_ = Clock::now();
        const bool head_was_open = before == Phase::Idle || before == Phase::Head;
        if (head_was_open && (after == Phase::Body || after == Phase::Done)) {
            core_.registry.head_came(*this);
        }
        if (before != Phase::Body && after == Phase::Body) body_since_ = Clock::now();
        switch (step) {
            case RequestReader::Step::NeedMore:
                return read();
            case RequestReader::Step::Continue:
                return send(std::string(kContinue), Then::ReadBody);
            case RequestReader::Step::Refused:
                return send(reply_text(reader_.reply(), reader_.closes()),
                            reader_.closes() ? Then::Close : Then::NextRequest);
            case RequestReader::Step::Ready:
                return answer(reader_.take_request());
        }
    }

    // Hands the request to a worker; the reply comes back on this strand.
    void answer(HttpRequest request) {
        answering_ = true;
        // The job keeps the server's core, and so the I/O service it posts
        // to, alive, and the connection until its reply is handed back.
        auto job = [core = core_.shared_from_this(), self = shared_from_this(),
                    request = std::move(request)]() mutable {
            HttpReply reply;
            try {
                reply = core->transport->answer(request);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "agent access: request failed: %s\n", e.what());
                reply = HttpReply{500, {}, ""};
            }
            auto executor = self->executor();
            net::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
                self->on_answer(std::move(reply));
            });
        };
        if (!core_.workers.post(std::move(job))) on_answer(HttpReply{503, {}, ""});
    }

    void on_answer(HttpReply reply) {
        if (closed_) return;
        const bool close_after =
            reader_.closes() || stopping_ || core_.stopped || reply.status >= 500;
        send(reply_text(reply, close_after), close_after ? Then::Close : Then::NextRequest);
    }

    void send(std::string text, Then then) {
        out_ = std::move(text);
        stream_.expires_after(core_.options.body_time);
        net::async_write(stream_, net::buffer(out_),
                         [self = shared_from_this(), then](beast::error_code ec, std::size_t) {
                             self->on_sent(ec, then);
                         });
    }

    void on_sent(const beast::error_code& ec, Then then) {
        answering_ = false;
        if (closed_) return;
        if (ec || then == Then::Close || stopping_) return close();
        if (then == Then::NextRequest) {
            reader_.next();
            core_.registry.wait_for_head(*this);
        }
        // What the client sent on (a body after leave, or the next request
        // behind this one) may be buffered already.
        process();
    }

    beast::tcp_stream stream_;
    Serving::Core& core_;
    RequestReader reader_;
    beast::flat_buffer buffer_{kHeadLimit + kRead};
    std::string out_;
    Clock::time_point head_since_;
    Clock::time_point body_since_;
    // A request of this connection is with a worker, or its reply is
    // being written.
    bool answering_ = false;
    bool stopping_ = false;
    bool closed_ = false;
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
    acceptor->async_accept(net::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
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

// On the strand: stops accepting and ends every connection, but those whose
// reply is on its way, which get the grace.
void Serving::Core::begin_stop() {
    if (stopping) return;
    stopping = true;
    stopped = true;
    workers.stop();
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
    net::post(*strand, [this] {
        if (stopping && registry.empty()) stop_timer->cancel();
    });
}

void Serving::Core::run_io() {
    while (true) {
        try {
            io->run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "agent access: a connection failed: %s\n", e.what());
        }
    }
}

Serving::Serving(const Options& options, ThreadGroup& workers_owner)
    : core_(std::make_shared<Core>(options, workers_owner)) {
    if (!core_->make()) core_->io.reset();
}

Serving::~Serving() = default;

bool Serving::ready() const {
    return core_->io.has_value();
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
    net::post(*core.strand, [&core] {
        core.stop_signal->async_wait(net::posix::stream_descriptor::wait_read,
                                     [&core](beast::error_code ec) {
                                         if (!ec) core.begin_stop();
                                     });
        core.accept();
    });
    {
        std::vector<std::jthread> others;
        for (std::size_t i = 1; i < core.options.io_threads; ++i)
            others.emplace_back([&core] { core.run_io(); });
        core.run_io();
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
