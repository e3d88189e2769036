// The HTTP side of the agent access server: the listener on the loopback
// interface, its connections with their deadlines, the workers that answer
// what may wait, and the bearer check in front of the transport.
#include "mcp/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "file_limits.h"
#include "mcp/connection_registry.h"
#include "mcp/request_reader.h"
#include "mcp/worker_pool.h"
#include "platform/platform.h"
#include "unique_fd.h"

namespace korvane::mcp::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using transport::HttpReply;
using transport::HttpRequest;

namespace {

using Clock = std::chrono::steady_clock;

class Connection;

}  // namespace

struct Serving::Core : std::enable_shared_from_this<Serving::Core> {
    Core(const Options& options, ThreadGroup& owner)
        : options(options),
          workers(options.spawn_worker ? WorkerPool(options.spawn_worker, options.workers)
                                       : WorkerPool(owner, options.workers)) {}

    ~Core() { drop_services(); }

    // What lives on the services goes before them; connections leave the
    // registry as their services drop them.
    void drop_services() {
        stop_signal.reset();
        retry_timer.reset();
        acceptor.reset();
        ios.clear();
        control.reset();
    }

    // Makes the stop signal, the services and the listening socket; false
    // (errno set) when the system refuses the descriptors they need.
    bool make() {
        // First, so that a process out of descriptors is told so here.
        const int signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (signal_fd < 0) return false;
        try {
            control = std::make_unique<net::io_context>(1);
            std::size_t count = options.io_threads;
            if (count == 0) {
                count =
                    std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostIoThreads);
            }
            for (std::size_t i = 0; i < count; ++i)
                ios.push_back(std::make_unique<net::io_context>(1));
            acceptor.emplace(*control);
            retry_timer.emplace(*control);
            stop_signal.emplace(*control, signal_fd);
            return true;
        } catch (const boost::system::system_error& e) {
            if (!stop_signal) ::close(signal_fd);
            drop_services();
            errno = e.code().value();
            return false;
        }
    }

    std::size_t bound() const {
        std::uint64_t most = options.max_connections;
        if (const auto limit = limits::open_file_limit()) {
            most = std::min<std::uint64_t>(most, std::max<std::uint64_t>(limit->first / 4, 1));
        }
        return static_cast<std::size_t>(most);
    }

    // The bearer check, then the transport's checks of a head. `passed` is
    // set when the bearer check passed.
    std::optional<HttpReply> judge(const HttpRequest& head, bool& passed) const {
        if (auto refused = check_bearer(head.headers, expected_authorization)) return refused;
        passed = true;
        return transport->check_head(head);
    }

    void watch();
    void accept_all();
    void pause_accepting();
    void resume_accepting();
    void admit(UniqueFd fd);
    void begin_stop();
    void connection_left(Registry::Left left);
    static void run_io(net::io_context& io);

    const Options options;
    WorkerPool workers;
    Registry registry;
    std::optional<transport::Transport> transport;
    std::string expected_authorization;
    // Marks the stop from whichever thread asks for it. From then on no
    // connection takes up a request. True for the first to ask.
    bool mark_stopped() {
        Clock::rep unset = 0;
        const Clock::time_point by = Clock::now() + options.stop_grace * 3 / 4;
        return stop_by_.compare_exchange_strong(unset, by.time_since_epoch().count());
    }
    bool stopped() const { return stop_by_.load() != 0; }
    // What a stop leaves open is closed by then, three quarters of the
    // stop's grace after it was asked for: replies on their way may go out
    // until then, and connections drain until then. What is left of the
    // grace after it is for closing them all and ending.
    Clock::time_point stop_by() const {
        return Clock::time_point(Clock::duration(stop_by_.load()));
    }

    // None (0) until the stop is asked for.
    std::atomic<Clock::rep> stop_by_{0};
    // Why serving ended before it was stopped, or none; on the control
    // service.
    std::optional<std::string> failure;
    // The listener's own service, run by the thread that serves: accepting
    // and the stop, which no client can keep busy.
    std::unique_ptr<net::io_context> control;
    // One service per I/O thread, run by that thread alone, so that no step
    // of a connection passes between threads.
    std::vector<std::unique_ptr<net::io_context>> ios;
    // Keep every I/O service running while the server serves, with
    // connections or without.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> serving;
    // The service the next connection goes to; on the control service.
    std::size_t next_io = 0;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> retry_timer;
    // Readable once the server is to stop: a write to it is all a stop
    // needs from whichever thread asks, also before serving has started.
    std::optional<net::posix::stream_descriptor> stop_signal;
    // Whether the stop has begun; on the control service.
    bool stopping = false;
    // Accepting waits for room; on the control service.
    bool paused = false;
};

namespace {

// One client connection, in one state at a time, all of its steps on its I/O
// thread: read a request, decide (refuse it, answer it at once, or hand it to
// a worker), write the reply, then the next request. Nothing is read while a
// request is answered or its reply written, so a client can queue no work
// here beyond the request it sent. The state alone tells which deadline runs:
// a head must arrive within head_time of its first byte, a body within
// body_time, some of a reply that waits for the client within body_time of
// when it last took any, the next request within idle_time of the last
// reply, the client's end within drain_time of the last reply that ends the
// connection; none runs while a worker answers.
class Connection : public Registry::Member, public std::enable_shared_from_this<Connection> {
  public:
    Connection(net::io_context& io, Serving::Core& core)
        : io_(io), socket_(io), timer_(io), core_(core), reader_(judge_) {}

    ~Connection() {
        // Dropped unclosed only when its service goes.
        if (state_ != State::Closed) (void)core_.registry.leave(*this);
    }

    net::io_context::executor_type executor() { return io_.get_executor(); }

    // Every step below runs on the connection's I/O thread.

    void start(UniqueFd fd) {
        error_code ec;
        socket_.assign(tcp::v4(), fd.get(), ec);
        if (!ec) fd.release();
        since_ = Clock::now();
        if (ec) return close();
        advance();
    }

    // The server stops: a reply on its way (being answered by a worker, or
    // being written) may go out, and a draining connection drains on, until
    // the stop's time is up; everything else ends now.
    void stop() {
        const bool on_its_way = state_ == State::Draining ||
                                (state_ == State::Writing && then_ != Then::ReadBody) ||
                                (state_ == State::Answering && worker_began_.load());
        if (!on_its_way) return end();
        // Its deadline now comes by the stop's time at the latest; for an
        // answer, it also keeps the service running until then.
        wait_until(deadline_);
    }

    // Chosen to make room for another: closed at once, whatever it was
    // doing, a drain included.
    void evict() { close(); }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        deadline_.reset();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
        unread_ = std::string();
        landing_ = std::vector<char>();
        out_head_ = std::string();
        out_body_ = std::string();
        core_.connection_left(core_.registry.leave(*this));
    }

    // A worker's reply, or 503 when its job was dropped.
    void answered(HttpReply reply) {
        if (state_ != State::Answering) return;
        if (reply_now(std::move(reply), closes_after_answer_)) advance();
    }

  private:
    using Step = RequestReader::Step;

    enum class State {
        // Waiting for the first byte of a request.
        Idle,
        // A head is arriving.
        Head,
        // Its head passed; its body is arriving.
        Body,
        // A worker answers it.
        Answering,
        // A reply (or leave to send a body) is being written.
        Writing,
        // Its last reply is written and its sending side ended; what the
        // client still sends is thrown away until it ends too.
        Draining,
        Closed,
    };
    // What follows a write.
    enum class Then { NextRequest, ReadBody, Close };

    // What a worker owes the connection it answers: its reply, or, when the
    // job is dropped unrun, a 503 given from the destructor. It keeps the
    // server's core, and so the connection's service, alive until the answer
    // is posted there.
    class Owed {
      public:
        Owed(std::shared_ptr<Serving::Core> core, std::shared_ptr<Connection> connection)
            : core_(std::move(core)), connection_(std::move(connection)) {}
        Owed(Owed&&) = default;
        Owed& operator=(Owed&&) = delete;
        ~Owed() {
            if (!connection_) return;
            try {
                give(HttpReply{503, {}, ""});
            } catch (...) {
                // Out of memory: the stop's grace ends the connection.
            }
        }
        Connection& connection() { return *connection_; }
        void give(HttpReply reply) {
            auto to = std::move(connection_);
            net::post(to->executor(),
                      [to, reply = std::move(reply)]() mutable { to->answered(std::move(reply)); });
        }

      private:
        // Member order matters: the connection goes first, the services last.
        std::shared_ptr<Serving::Core> core_;
        std::shared_ptr<Connection> connection_;
    };

    // While draining, how long until the client's acknowledgement is first
    // looked for, and the longest wait between looks.
    static constexpr std::chrono::milliseconds kFirstDrainLook{1};
    static constexpr std::chrono::milliseconds kLongestDrainLook{100};
    // While a reply waits for the client, how many times within the time
    // it has it is looked at whether the client has taken any of it.
    static constexpr int kWriteLooks = 8;

    // An idle connection holds a small buffer: most requests fit in it.
    static constexpr std::size_t kFirstRead = 1024;
    static constexpr std::size_t kRead = 16 * 1024;

    bool reading() const {
        return state_ == State::Idle || state_ == State::Head || state_ == State::Body;
    }

    // Moves to `next`. A state's deadline counts from when it was entered
    // (while writing, from when the client last took any of what was sent).
    // False when the connection was chosen to make room meanwhile: it is
    // closed then.
    bool enter(State next) {
        if (next == state_) return true;
        const State was = std::exchange(state_, next);
        since_ = Clock::now();
        deadline_.reset();
        if (!trusted_) return true;
        if (was == State::Idle && !core_.registry.busy(*this)) {
            close();
            return false;
        }
        if (next == State::Idle) core_.registry.idle(*this);
        return true;
    }

    // The deadline while waiting on the client in `state`.
    std::optional<Clock::time_point> deadline_in(State state) const {
        switch (state) {
            case State::Idle:
                return since_ + core_.options.idle_time;
            case State::Head:
                return since_ + core_.options.head_time;
            case State::Body:
            case State::Writing:
                return since_ + core_.options.body_time;
            case State::Draining:
                return since_ + core_.options.drain_time;
            case State::Answering:
            case State::Closed:
                break;
        }
        return std::nullopt;
    }

    // Acts on what has been read until it must wait: for the client, for a
    // worker, or for the socket to take a reply.
    void advance() {
        while (reading()) {
            // From the stop on, no request is taken up, buffered or not.
            if (core_.stopped()) return end();
            std::size_t used = 0;
            const Step step = reader_.read(unread_, used);
            unread_.erase(0, used);
            // A request has begun: whatever the reader has made of it, the
            // connection leaves its wait for one first.
            if (state_ == State::Idle && reader_.phase() != RequestReader::Phase::Idle &&
                !enter(State::Head)) {
                return;
            }
            if (bearer_passed_ && !trusted_) {
                trusted_ = true;
                if (!core_.registry.trust(*this)) return close();
            }
            switch (step) {
                case Step::NeedMore: {
                    if (peer_done_) return close();
                    const auto phase = reader_.phase();
                    if (!enter(phase == RequestReader::Phase::Idle   ? State::Idle
                               : phase == RequestReader::Phase::Head ? State::Head
                                                                     : State::Body)) {
                        return;
                    }
                    return read();
                }
                case Step::Continue:
                    if (!write(std::string(kContinue), {}, Then::ReadBody)) return;
                    break;
                case Step::Refused: {
                    const HttpReply& reply = reader_.reply();
                    // A client refused for its token, its Host or its Origin
                    // keeps no connection that a token holder could need.
                    const bool closes =
                        reader_.closes() || reply.status == 401 || reply.status == 403;
                    if (!write(reply_head(reply, closes), reply.body,
                               closes ? Then::Close : Then::NextRequest)) {
                        return;
                    }
                    break;
                }
                case Step::Ready:
                    if (!take_up(reader_.take_request())) return;
                    break;
            }
        }
    }

    void read() {
        if (reading_) return;
        wait_until(deadline_in(state_));
        reading_ = true;
        landing_.resize(state_ == State::Idle ? kFirstRead : kRead);
        socket_.async_read_some(net::buffer(landing_),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(const error_code& ec, std::size_t n) {
        reading_ = false;
        if (state_ == State::Closed) return;
        if (state_ == State::Draining) {
            drained_ += n;
            if (ec) return close();
            return drain();
        }
        if (ec == net::error::eof) {
            peer_done_ = true;
        } else if (ec) {
            return close();
        }
        unread_.append(landing_.data(), n);
        advance();
    }

    // Answers the request at once when nothing in it may wait, else hands
    // it to a worker. True when the connection reads again at once.
    bool take_up(HttpRequest request) {
        const bool client_closes = reader_.closes();
        std::variant<HttpReply, transport::Transport::Waiting> begun;
        try {
            begun = core_.transport->begin(request);
        } catch (const std::exception& e) {
            begun = failed(e.what());
        } catch (...) {
            begun = failed("unknown exception");
        }
        if (auto* reply = std::get_if<HttpReply>(&begun)) {
            return reply_now(std::move(*reply), client_closes);
        }
        if (!enter(State::Answering)) return false;
        closes_after_answer_ = client_closes;
        worker_began_ = false;
        auto job = [owed = Owed(core_.shared_from_this(), shared_from_this()),
                    waiting = std::get<transport::Transport::Waiting>(std::move(begun))]() mutable {
            owed.connection().worker_began_ = true;
            HttpReply reply;
            try {
                reply = waiting();
            } catch (const std::exception& e) {
                reply = failed(e.what());
            } catch (...) {
                reply = failed("unknown exception");
            }
            owed.give(std::move(reply));
        };
        try {
            // A job the pool cannot run is dropped, and so answers 503.
            core_.workers.post(std::move(job));
        } catch (...) {
            // The same: the job, dropped, has answered.
        }
        return false;
    }

    // Writes a reply; the connection ends after it when the client asked
    // for that, the server stops or it failed. True when it was sent whole
    // and the connection reads again.
    bool reply_now(HttpReply reply, bool client_closes) {
        const bool closes = client_closes || core_.stopped() || reply.status >= 500;
        std::string head = reply_head(reply, closes);
        return write(std::move(head), std::move(reply.body),
                     closes ? Then::Close : Then::NextRequest);
    }

    // Sends what the socket takes at once and waits for it to take the rest.
    // True when it was sent whole and the connection reads again.
    bool write(std::string head, std::string body, Then then) {
        out_head_ = std::move(head);
        out_body_ = std::move(body);
        sent_ = 0;
        then_ = then;
        if (!enter(State::Writing)) return false;
        return carry_on_writing();
    }

    bool carry_on_writing() {
        const std::size_t before = sent_;
        if (!send_some()) {
            close();
            return false;
        }
        // The socket takes more only once the client has taken some of what
        // it held.
        if (sent_ > before) since_ = Clock::now();
        if (sent_ < out_head_.size() + out_body_.size()) {
            wait_on_client();
            socket_.async_wait(tcp::socket::wait_write,
                               [self = shared_from_this()](const error_code& ec) {
                                   if (self->state_ != State::Writing) return;
                                   if (ec) return self->close();
                                   if (self->carry_on_writing()) self->advance();
                               });
            return false;
        }
        // A large reply gives its memory back at once.
        out_head_ = std::string();
        out_body_ = std::string();
        switch (then_) {
            case Then::Close:
                break;
            case Then::ReadBody:
                return enter(State::Body);
            case Then::NextRequest:
                reader_.next();
                return enter(State::Idle);
        }
        linger();
        return false;
    }

    // Ends the connection where nothing is on its way: a client that was
    // sent something gets all of it before the end.
    void end() {
        if (handed_ > 0) return linger();
        close();
    }

    // Ends the connection after what was written: the client gets it all,
    // then the end. Closing with the client's bytes unread would answer with
    // a reset, which drops what the client has not taken yet, so those are
    // read and thrown away until the client ends too or the drain's bounds
    // pass.
    void linger() {
        if (state_ == State::Closed || state_ == State::Draining) return;
        if (!core_.registry.drain(*this)) return close();
        state_ = State::Draining;
        since_ = Clock::now();
        deadline_.reset();
        unread_ = std::string();
        out_head_ = std::string();
        out_body_ = std::string();
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec || peer_done_) return close();
        drain();
    }

    // Throws away what the client has sent so far, then waits for more;
    // closes once the client has ended, or has acknowledged all that was
    // sent, the end included (then nothing written can be lost), or the
    // drain's bounds have passed. The system tells of no acknowledgement,
    // so it is looked for now and then, soon at first. What has come is read
    // at once, so that a client which sent its requests and ends at once
    // costs one wait at most.
    void drain() {
        if (drained_all() || platform::peer_acknowledged_all(socket_.native_handle())) {
            return close();
        }
        wait_until(std::min(*deadline_in(State::Draining), Clock::now() + drain_look_));
        // A read under way goes on and lands here again.
        if (reading_) return;
        reading_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const error_code& ec) {
                               self->reading_ = false;
                               if (self->state_ != State::Draining) return;
                               if (ec) return self->close();
                               self->drain();
                           });
    }

    // Reads what has come without waiting; true when the drain is over.
    // The bytes land apart from the connection's buffer, which a read begun
    // before the drain may still be filling.
    bool drained_all() {
        char sink[kRead];
        while (drained_ < core_.options.drain_bytes) {
            const ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                drained_ += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            }
        }
        return true;
    }

    // While the rest of a reply waits for the socket: the client has
    // body_time from when it last took any of what was sent. The system
    // says the socket takes more only once a good part of what it holds has
    // gone, which a client that reads slowly takes long to make room for,
    // so what the client has taken is looked at now and then meanwhile.
    void wait_on_client() {
        const auto look = std::max<Clock::duration>(core_.options.body_time / kWriteLooks,
                                                    std::chrono::milliseconds(1));
        wait_until(std::min(*deadline_in(State::Writing), Clock::now() + look));
    }

    // Whether the client has taken any of what was sent since it was last
    // looked at.
    bool client_took_some() {
        const auto untaken = platform::untaken_bytes(socket_.native_handle());
        if (!untaken || *untaken > handed_) return false;
        const std::uint64_t taken = handed_ - *untaken;
        return std::exchange(taken_, taken) < taken;
    }

    // Sends what the socket takes without waiting; false when it failed.
    bool send_some() {
        const std::size_t head = out_head_.size();
        const std::size_t total = head + out_body_.size();
        while (sent_ < total) {
            iovec parts[2];
            std::size_t count = 0;
            if (sent_ < head) parts[count++] = {out_head_.data() + sent_, head - sent_};
            const std::size_t body_from = sent_ > head ? sent_ - head : 0;
            if (body_from < out_body_.size()) {
                parts[count++] = {out_body_.data() + body_from, out_body_.size() - body_from};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            const ssize_t n =
                ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                handed_ += static_cast<std::uint64_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            } else {
                return false;
            }
        }
        return true;
    }

    // Keeps the timer set no later than `deadline`. The timer is moved only
    // when a deadline comes earlier than it; when it fires early, it is set
    // again for the deadline that then stands, so most requests cost it
    // nothing.
    void wait_until(std::optional<Clock::time_point> deadline) {
        // Once the server stops, no wait outlasts the stop's time.
        if (core_.stopped()) {
            const auto by = core_.stop_by();
            deadline = deadline ? std::min(*deadline, by) : by;
        }
        deadline_ = deadline;
        if (!deadline || (timer_set_ && timer_at_ <= *deadline)) return;
        timer_set_ = true;
        timer_at_ = *deadline;
        timer_.expires_at(*deadline);
        timer_.async_wait([self = shared_from_this(), round = ++timer_round_](const error_code&) {
            self->on_timer(round);
        });
    }

    void on_timer(std::uint64_t round) {
        // A timer set again since has taken over.
        if (round != timer_round_ || state_ == State::Closed) return;
        timer_set_ = false;
        if (!deadline_) return;
        if (Clock::now() < *deadline_) return wait_until(deadline_);
        // The stop's time is up: nothing goes out any more.
        if (core_.stopped() && Clock::now() >= core_.stop_by()) return close();
        if (state_ == State::Writing) {
            if (client_took_some()) since_ = Clock::now();
            if (Clock::now() < *deadline_in(State::Writing)) return wait_on_client();
        }
        if (state_ == State::Draining && Clock::now() < *deadline_in(State::Draining)) {
            // Time to look for the client's acknowledgement again.
            drain_look_ = std::min(2 * drain_look_, kLongestDrainLook);
            return drain();
        }
        // The client has taken longer than its state allows.
        close();
    }

    static HttpReply failed(std::string_view what) {
        std::fprintf(stderr, "agent access: request failed: %.*s\n", static_cast<int>(what.size()),
                     what.data());
        return HttpReply{500, {}, ""};
    }

    net::io_context& io_;
    tcp::socket socket_;
    net::steady_timer timer_;
    Serving::Core& core_;
    // Sets bearer_passed_; declared before the reader that keeps it.
    const RequestReader::Judge judge_ = [this](const HttpRequest& head) {
        return core_.judge(head, bearer_passed_);
    };
    RequestReader reader_;
    State state_ = State::Idle;
    // When the state was entered.
    Clock::time_point since_;
    // The deadline of the wait under way; none while nothing waits on the
    // client.
    std::optional<Clock::time_point> deadline_;
    bool timer_set_ = false;
    Clock::time_point timer_at_;
    std::uint64_t timer_round_ = 0;
    // Bytes read and not taken by the reader yet, and where a read lands.
    std::string unread_;
    std::vector<char> landing_;
    bool reading_ = false;
    // The client has said all it will.
    bool peer_done_ = false;
    bool bearer_passed_ = false;
    bool trusted_ = false;
    bool closes_after_answer_ = false;
    // Bytes the socket has taken from us (any: something may still be on
    // its way), and of those the client had taken when last looked at.
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    // Bytes thrown away while draining, and the wait until the client's
    // acknowledgement is looked for next.
    std::size_t drained_ = 0;
    std::chrono::milliseconds drain_look_ = kFirstDrainLook;
    // Set by a worker once it has begun to answer, which earns the reply the
    // stop's grace.
    std::atomic<bool> worker_began_{false};
    // The reply being written and what follows it.
    std::string out_head_;
    std::string out_body_;
    std::size_t sent_ = 0;
    Then then_ = Then::NextRequest;
};

// Every member of the registry here is a connection.
std::shared_ptr<Connection> connection_of(std::shared_ptr<Registry::Member> member) {
    return std::static_pointer_cast<Connection>(std::move(member));
}

// Closes, each on its own thread, the connections chosen to make room.
void evict(Registry::Chosen chosen) {
    for (auto& member : chosen) {
        auto connection = connection_of(std::move(member));
        net::post(connection->executor(), [connection] { connection->evict(); });
    }
}

// Errors of accept that a moment's wait may cure: the process or the system
// is out of descriptors or memory for now.
bool short_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors of accept that belong to the one connection it would have taken:
// the next one is taken all the same.
bool lost_on_the_way(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENOPROTOOPT ||
           error == ENETDOWN || error == ENETUNREACH || error == EHOSTDOWN ||
           error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENONET;
}

}  // namespace

// Waits, on the control service, for connections to accept.
void Serving::Core::watch() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
        if (stopped()) return;
        if (ec) {
            failure = ec.message();
            return begin_stop();
        }
        accept_all();
    });
}

// Takes every connection that waits to be accepted now, so that a new
// client waits behind no backlog of earlier ones, as long as there is room:
// the connections never hold more descriptors than their bound. Called when
// one is known to wait.
void Serving::Core::accept_all() {
    bool known_to_wait = true;
    while (!stopped()) {
        if (!registry.has_room(bound())) {
            // Room is made only for a connection that waits.
            if (!known_to_wait) return watch();
            evict(registry.make_room_for_one());
            return pause_accepting();
        }
        const int fd =
            ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(UniqueFd(fd));
            known_to_wait = false;
            continue;
        }
        const int error = errno;
        if (lost_on_the_way(error)) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return watch();
        if (short_of_resources(error)) {
            // The process is short of descriptors: a connection that may go
            // gives its own back.
            evict(registry.make_room());
            return pause_accepting();
        }
        failure = platform::error_text(error);
        return begin_stop();
    }
}

// Accepting goes on, for the connection that waits, when one chosen to make
// room has left, or a moment later (when none could be chosen, one may be by
// then).
void Serving::Core::pause_accepting() {
    paused = true;
    retry_timer->expires_after(std::chrono::milliseconds(10));
    retry_timer->async_wait([this](const error_code& ec) {
        if (!ec) resume_accepting();
    });
}

void Serving::Core::resume_accepting() {
    if (!paused || stopped()) return;
    paused = false;
    retry_timer->cancel();
    accept_all();
}

void Serving::Core::admit(UniqueFd fd) {
    // A reply goes out in one write; none may wait for the acknowledgement
    // of an earlier one.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    net::io_context& io = *ios[next_io++ % ios.size()];
    auto connection = std::make_shared<Connection>(io, *this);
    registry.admit(connection);
    net::post(io, [connection, fd = std::move(fd)]() mutable { connection->start(std::move(fd)); });
}

// On the control service: stops accepting and ends every connection but
// those whose reply is on its way, which their own threads close by the
// stop's time at the latest.
void Serving::Core::begin_stop() {
    if (stopping) return;
    stopping = true;
    mark_stopped();
    workers.stop();
    // Each I/O service ends once its last connection has.
    serving.clear();
    error_code ignored;
    acceptor->close(ignored);
    retry_timer->cancel();
    stop_signal->cancel(ignored);
    for (auto& member : registry.open()) {
        auto connection = connection_of(std::move(member));
        net::post(connection->executor(), [connection] { connection->stop(); });
    }
}

// A connection has gone: accepting may go on.
void Serving::Core::connection_left(Registry::Left left) {
    if (!left.room) return;
    net::post(*control, [this] { resume_accepting(); });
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
    return core_->control != nullptr;
}

int Serving::bind_loopback() {
    error_code ec;
    tcp::acceptor& acceptor = *core_->acceptor;
    const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
    // Made here, not by the acceptor, which would leave it to every program
    // this process starts.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) return -1;
    acceptor.assign(loopback.protocol(), fd.get(), ec);
    if (!ec) fd.release();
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
    if (core.stopped()) return std::nullopt;
    for (auto& io : core.ios)
        core.serving.push_back(net::make_work_guard(*io));
    core.stop_signal->async_wait(net::posix::stream_descriptor::wait_read,
                                 [&core](const error_code& ec) {
                                     if (!ec) core.begin_stop();
                                 });
    {
        std::vector<std::jthread> threads;
        try {
            for (auto& io : core.ios)
                threads.emplace_back([&io = *io] { Core::run_io(io); });
            core.watch();
        } catch (const std::system_error& e) {
            // Without its I/O threads the server takes no connection.
            core.failure = std::string("could not start the I/O threads: ") + e.what();
            core.begin_stop();
            // Services whose thread never started have nothing to run.
            core.serving.clear();
        }
        Core::run_io(*core.control);
    }
    return core.failure;
}

void Serving::halt() {
    if (!core_->mark_stopped()) return;
    core_->workers.stop();
    if (!core_->stop_signal) return;
    const std::uint64_t one = 1;
    if (::write(core_->stop_signal->native_handle(), &one, sizeof one) < 0) {
        // Already signalled: the counter only grows.
    }
}

void Serving::release() {
    error_code ignored;
    if (core_->acceptor) core_->acceptor->close(ignored);
}

bool Serving::stopped() const {
    return core_->stopped();
}

std::size_t Serving::connection_bound() const {
    return core_->bound();
}

std::optional<HttpReply> Serving::judge(const HttpRequest& head) const {
    bool passed = false;
    return core_->judge(head, passed);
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
