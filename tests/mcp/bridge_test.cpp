// korvane-mcp: its reader of the discovery file, its start-up checks as a
// process with their exact messages, and the relay against the real
// endpoint and against a scripted one that shows every byte it was sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../bridge/locator.h"
#include "../../bridge/relay.h"
#include "mcp/endpoint.h"
#include "mcp/server.h"
#include "mcp/wire.h"
#include "support/test_support.h"

// Declared here so run() can copy this process's environment variable by variable into the
// child's.
extern char** environ;

namespace korvane::bridge {
namespace {

namespace fs = std::filesystem;
namespace wire = testing::wire;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The outcome of one child run: status is the exit code, or 128 plus the signal number when a
// signal ended it, and stays -1 when the pipes or the spawn fail; out and err hold everything the
// child wrote to each stream.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` with this process's environment changed by `env` (a value of
// none unsets the variable), feeds `input` and collects both outputs.
// With a `feed`, that function writes the input instead, on a thread of its
// own, and closes the descriptor it is given.
Ran run(const std::vector<std::string>& argv,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
        const std::string& input, const std::function<void(int)>& feed = {}) {
    // Keeps each inherited variable whose name is no key of env, so a key given with none is left
    // out entirely and a key given with a value is added once, below, instead of twice.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        const auto name = var.substr(0, var.find('='));
        bool replaced = false;
        // replaced stays true once any key matches, so duplicate keys in env do no harm.
        for (const auto& [key, value] : env)
            replaced = replaced || key == name;
        if (!replaced) vars.push_back(var);
    }
    // Only keys with a value are added; a none removes the variable from the child.
    for (const auto& [key, value] : env) {
        if (value) vars.push_back(key + "=" + *value);
    }
    // envp and argp point into the strings of vars and args, which live until run returns, and
    // both end with the null entry posix_spawn requires.
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // Copied because the strings must be non-const to hand out char* through data().
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    // O_CLOEXEC keeps the parent's ends of all three pipes out of the child; the dup2 actions give
    // the child plain copies on 0, 1 and 2, which dup2 leaves without the close-on-exec flag.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argp[0] must be a path to the program, such as bridge()
    // or /usr/bin/setpriv.
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed the child's ends just above, so the reads below see end of file once
    // the child exits and the child sees end of input once in[1] is closed.
    Ran ran;
    if (rc != 0) return ran;
    // A std::jthread joins when run returns, so the feed thread, which holds feed by reference,
    // never outlives this call and can keep writing while the outputs are read below.
    std::jthread feeder;
    if (feed) {
        feeder = std::jthread([&feed, fd = in[1]] { feed(fd); });
    } else {
        // Writes may be partial; the loop resumes after the bytes taken and stops at the first
        // failed write, for instance when the child has stopped reading.
        std::string_view left = input;
        while (!left.empty()) {
            const ssize_t n = ::write(in[1], left.data(), left.size());
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(in[1]);
    }
    // POLLHUP counts as readable so that a closed pipe leads to the read of zero bytes that
    // retires it.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    // Stops once both streams are closed, or when 30 s pass with no output and poll returns 0,
    // keeping what was read so far.
    while (open > 0 && ::poll(fds, 2, 30000) > 0) {
        for (auto& fd : fds) {
            // A retired entry has fd -1, which poll itself also ignores.
            if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            // Zero bytes or an error: the stream is closed and taken out of the count.
            if (n <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
            } else {
                (fd.fd == out[0] ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For example, a child ended by SIGTERM (15) is reported as 143, the shell's convention.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

// The bridge program as built next to the tests.
std::string bridge() {
    return (testing::bin_dir() / "korvane-mcp").string();
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
    // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back and
    // closing the socket leaves nothing listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network order and is returned in host order.
    return ntohs(address.sin_port);
}

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
    // The child leaves at once with _exit, which skips exit handlers and does not flush stdio
    // buffers it shares with the parent.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // Reaped above, so the id names no live process unless the system reuses it.
    return static_cast<std::uint32_t>(pid);
}

// The bridge's exact message for a path with no readable record; callers append the newline and,
// for a damaged file, the reason.
std::string not_found_text(const fs::path& path) {
    return "Could not find the uploader's agent endpoint.\n\nLooked at:\n" + path.string() +
           "\n\nThe app is running as a different user, or under a\n"
           "different home directory than this client. In the app,\n"
           "open MCP > Copy expected path and compare the two.";
}

// written is the application's record and expected the bridge's own Endpoint with the same fields,
// so the first case checks that what the application writes, the bridge reads back.
TEST(BridgeLocator, ReaderAcceptsTheRecordAndNamesWhatIsWrongWhere) {
    mcp::endpoint::Endpoint written{1,    true,   "http://127.0.0.1:4100/mcp", std::string(64, 'c'),
                                    4242, "0.4.0"};
    const Endpoint expected{1,    true,   "http://127.0.0.1:4100/mcp", std::string(64, 'c'),
                            4242, "0.4.0"};
    // A shared fragment, so each error's column is counted over the whole joined text; for example
    // "{}" fails at column 2, just past its closing brace.
    const std::string t = R"("url":"u","token":"t",)";
    const struct {
        std::string text;
        std::variant<Endpoint, std::string> result;
    } cases[] = {
        {written.to_text(), expected},
        {R"({"schema":2,"enabled":false,"url":"","token":"","pid":0,"app_version":"","x":{"a":[1,{"b":null}]},"y":[true]})",
         Endpoint{2, false, "", "", 0, ""}},
        {R"([7,true,"u","t",9,"v"])", Endpoint{7, true, "u", "t", 9, "v"}},
        {R"({"app_version":"v\u00e9\n","pid":4294967295,"token":"t","url":"\/x","enabled":true,"schema":0})",
         Endpoint{0, true, "/x", "t", 4294967295u, "v\u00e9\n"}},
        {"", std::string("EOF while parsing a value at line 1 column 0")},
        {"  \n ", std::string("EOF while parsing a value at line 2 column 1")},
        {R"({"schema":1,"enabled":true,"url":"u","pid":7,"app_version":"v"})",
         std::string("missing field `token` at line 1 column 63")},
        {"{}", std::string("missing field `schema` at line 1 column 2")},
        {R"({"schema":1,"enabled":true,)" + t + R"("pid":7,"app_version":"v"} {})",
         std::string("trailing characters at line 1 column 77")},
        {R"({"schema":1,"enabled":"true",)" + t + R"("pid":7,"app_version":"v"})",
         std::string("invalid type: string \"true\", expected a boolean at line 1 column 28")},
        {R"({"schema":1,"enabled":true,)" + t + R"("pid":-1,"app_version":"v"})",
         std::string("invalid value: integer `-1`, expected u32 at line 1 column 57")},
        {R"({"schema":1,"enabled":true,)" + t + R"("pid":4294967296,"app_version":"v"})",
         std::string("invalid value: integer `4294967296`, expected u32 at line 1 column 65")},
        {R"({"schema":1,"enabled":true,)" + t + R"("pid":7.0,"app_version":"v"})",
         std::string("invalid type: floating point `7.0`, expected u32 at line 1 column 58")},
        {R"({"schema":1,"enabled":true,)" + t + R"("pid":7,"app_version":null})",
         std::string("invalid type: null, expected a string at line 1 column 75")},
        {R"({"schema":1,"url":"a","url":"b"})",
         std::string("duplicate field `url` at line 1 column 27")},
        {R"([1,true,"u","t",7])",
         std::string(
             "invalid length 5, expected struct Endpoint with 6 elements at line 1 column 18")},
        {"5",
         std::string("invalid type: integer `5`, expected struct Endpoint at line 1 column 1")},
        {R"({"schema":1,"x":[1,}})", std::string("expected value at line 1 column 20")},
    };
    // A case whose result holds an Endpoint must decode to it; a case holding text must fail with
    // exactly that text.
    for (const auto& c : cases) {
        const auto decoded = decode_endpoint(c.text);
        if (const auto* record = std::get_if<Endpoint>(&c.result)) {
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
            EXPECT_EQ(*decoded, *record) << c.text;
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error(), std::get<std::string>(c.result)) << c.text;
        }
    }
    // Nesting deep enough to exhaust a recursive reader is refused.
    const std::string deep = R"({"x":)" + std::string(100000, '[');
    const auto refused = decode_endpoint(deep);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("recursion limit exceeded"));
}

// The application writes the discovery file that korvane-mcp reads: both
// readers take 128 levels, the record's own object counted, and refuse 129.
TEST(BridgeLocator, ReadsAsDeepAsTheApplicationAndNoDeeper) {
    // A complete record apart from the value of x; the nested value and the record's closing brace
    // are added at each step.
    const std::string record =
        R"({"schema":1,"enabled":true,"url":"u","token":"t","pid":7,"app_version":"v","x":)";
    for (const std::string_view kind : {"arrays", "objects", "mixed"}) {
        for (const std::size_t levels : {128u, 129u}) {
            // The record's own object is one level, so levels - 1 nested levels make the total 128
            // or 129.
            const std::string text = record + testing::nested_json(levels - 1, kind) + "}";
            const auto bridge = decode_endpoint(text);
            const auto application = mcp::endpoint::Endpoint::from_text(text);
            // Both readers must agree at the limit: accept 128 levels and refuse 129, for each
            // kind of nesting.
            EXPECT_EQ(bridge.has_value(), levels == 128) << kind << " " << levels;
            EXPECT_EQ(application.has_value(), levels == 128) << kind << " " << levels;
        }
    }
}

TEST(BridgeLocator, FileFaultsCarryTheSystemsTextOrTheUtf8Fault) {
    testing::TempDir dir;
    // An absent file is NotFound, which is a different outcome from an unreadable one.
    EXPECT_TRUE(std::holds_alternative<NotFound>(read_endpoint_file(dir.path() / "none").error()));
    const auto directory = read_endpoint_file(dir.path());
    ASSERT_FALSE(directory);
    // Reading a directory fails with the system's text and error number.
    EXPECT_EQ(std::get<Unreadable>(directory.error()).reason, "Is a directory (os error 21)");
    const fs::path file = dir.path() / "endpoint.json";
    // A 0xff byte inside a string is not valid UTF-8, and the file is reported as unreadable
    // rather than as a parse error.
    testing::write_file(file, "{\"schema\":1,\"x\":\"\xff\"}");
    EXPECT_EQ(std::get<Unreadable>(read_endpoint_file(file).error()).reason,
              "stream did not contain valid UTF-8");

    // The directory follows the application's own rule, XDG_DATA_HOME first.
    testing::TestHome home;
    // Under TestHome's environment, the bridge's endpoint_path and the application's path_in give
    // the same file.
    EXPECT_EQ(endpoint_path().value(), mcp::endpoint::path_in(home.app_data()));
    {
        // With XDG_DATA_HOME unset, the path falls back to HOME/.local/share.
        testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(endpoint_path().value(),
                  home.home() / ".local/share/cloud.korvane.uploader/mcp/endpoint.json");
    }
    // Both variables set but empty count as absent, so no data directory can be found.
    testing::ScopedEnv xdg("XDG_DATA_HOME", ""), h("HOME", "");
    EXPECT_TRUE(std::holds_alternative<NoDataDir>(endpoint_path().error()));
}

// Only lines that start exactly with lower-case "data:" give payloads; payloads are trimmed of
// Unicode whitespace at both ends, empty ones are dropped, CRLF endings are handled and a final
// line without a newline still counts.
TEST(BridgeRelay, OnlyDataLinesPayloadsComeOut) {
    const struct {
        std::string body;
        std::vector<std::string> payloads;
    } cases[] = {
        {"event: message\ndata: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"id: 7\nevent: message\ndata:\ndata: \t \ndata:{\"b\":2}\r\n\r\n", {"{\"b\":2}"}},
        {"data: one\ndata: two", {"one", "two"}},
        {" data: x\nDATA: y\nData: z\n: comment\nretry: 5\n", {}},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", {}},
        {"", {}},
        {"data: \u00a0spaced\u2003 \n", {"spaced"}},
    };
    for (const auto& c : cases) {
        // Converted to a vector of strings so the result can be compared with the expected
        // payloads.
        const auto got = unwrap_sse(c.body);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.payloads) << c.body;
    }
}

// The input arrives in pieces that need not end at a line's end.
TEST(BridgeRelay, LinesAreCutWhereverTheReadsEnd) {
    // Only a single CR directly before LF is removed ("a\r\r\n" gives "a\r"), a lone CR stays
    // inside the line, empty lines are kept, and a final unterminated line, even one ending in CR,
    // appears only after end().
    const struct {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a", "b\nc", "d\n"}, {"ab", "cd"}},
        {{"a\r", "\nb\r\n"}, {"a", "b"}},
        {{"a\r\r\n", "b\rc\n"}, {"a\r", "b\rc"}},
        {{"\n\n", "\r\n"}, {"", "", ""}},
        {{"a\nlast"}, {"a", "last"}},
        {{"a\nlast\r"}, {"a", "last\r"}},
        {{"a\n"}, {"a"}},
        {{}, {}},
    };
    // A fresh splitter per case; lines are drained after each piece and once more after end(),
    // which releases the unterminated tail.
    for (const auto& c : cases) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& piece : c.pieces) {
            splitter.feed(piece);
            while (auto line = splitter.next_line())
                lines.push_back(*line);
        }
        splitter.end();
        while (auto line = splitter.next_line())
            lines.push_back(*line);
        EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.pieces);
    }
}

// A line far longer than one read is searched once, not again from its start
// after every read: no byte is looked at twice, whatever the machine's speed.
TEST(BridgeRelay, ALongLineIsSearchedOnce) {
    // A 4 MiB line fed in 8 KiB pieces, 512 reads in all.
    const std::size_t read_size = 8192;
    const std::size_t length = 4u << 20;
    const std::string piece(read_size, 'x');
    LineSplitter splitter;
    for (std::size_t fed = 0; fed < length; fed += read_size) {
        splitter.feed(piece);
        // No newline yet, so no line is ready after any of these reads.
        ASSERT_FALSE(splitter.next_line());
    }
    splitter.feed("\nnext");
    const auto line = splitter.next_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), length);
    EXPECT_FALSE(splitter.next_line());
    splitter.end();
    EXPECT_EQ(splitter.next_line(), "next");
    // 4194304 x bytes, the newline and the four bytes of "next" give length + 5; rescanning from
    // the line's start after each read would instead count 8192 × (1 + … + 512), about a billion
    // bytes.
    EXPECT_EQ(splitter.examined(), length + 5);
}

// Each test gets its own home; file is the discovery path the application uses inside it.
class BridgeProcess : public ::testing::Test {
  protected:
    testing::TestHome home;
    fs::path file = mcp::endpoint::path_in(home.app_data());

    // Writes a schema 1 record for version "0.4.0", with a 64-character token unless one is given.
    void write_record(bool enabled, std::uint32_t pid, const std::string& url,
                      const std::string& token = std::string(64, 'a')) {
        ASSERT_TRUE(mcp::endpoint::write(home.app_data(), {1, enabled, url, token, pid, "0.4.0"}));
    }
    // prefix names a command that wraps the bridge, such as setpriv; the bridge's path goes last
    // so it becomes that command's argument.
    Ran bridge_run(const std::string& input = "",
                   std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                   std::vector<std::string> prefix = {}) {
        prefix.push_back(bridge());
        return run(prefix, env, input);
    }
};

// self is this test process, alive for the whole test, so cases that name it pass the pid check
// and reach the next one; stale is a loopback port with no listener.
TEST_F(BridgeProcess, EachStartupFailureEndsWithItsMessageAndStatusOne) {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    const std::string stale = "127.0.0.1:" + std::to_string(closed_port());
    const std::string not_running =
        "Korvane Quarn Uploader is not running.\n"
        "Start the app, then reconnect this server in your client.\n";
    // The address in this message is the host and port taken from the record's url.
    const std::string stale_text = "The uploader's agent endpoint is stale - it points at\n" +
                                   stale +
                                   ", which is not answering. The app was\n"
                                   "probably restarted since this file was written.\n"
                                   "Restart the uploader, then reconnect.\n";
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string message;
    } cases[] = {
        {"no data directory by the shared rule",
         [] {},
         {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
         "Could not resolve this machine's application data directory.\n"},
        {"empty HOME and XDG_DATA_HOME",
         [] {},
         {{"HOME", ""}, {"XDG_DATA_HOME", ""}},
         "Could not resolve this machine's application data directory.\n"},
        {"missing file", [] {}, {}, not_found_text(file) + "\n"},
        {"damaged file",
         [&] {
             // An empty file is present but fails to parse, which adds the parser's reason to the
             // not-found text.
             fs::create_directories(file.parent_path());
             testing::write_file(file, "");
         },
         {},
         not_found_text(file) +
             "\n\n(the file is there but could not be read: EOF while parsing a value at line 1 "
             "column 0)\n"},
        {"switched off",
         [&] { write_record(false, self, "http://" + stale + "/mcp"); },
         {},
         "Agent access is switched off in Korvane Quarn Uploader.\n"
         "The app is running. Open it, click MCP in the title row, and\n"
         "enable agent access - then reconnect.\n"},
        {"dead pid",
         [&] { write_record(true, dead_pid(), "http://" + stale + "/mcp"); },
         {},
         not_running},
        {"pid 4294967295 is no process group",
         [&] { write_record(true, 4294967295u, "http://" + stale + "/mcp"); },
         {},
         not_running},
        {"pid 2147483648",
         [&] { write_record(true, 2147483648u, "http://" + stale + "/mcp"); },
         {},
         not_running},
        {"stale port",
         [&] { write_record(true, self, "http://" + stale + "/mcp"); },
         {},
         stale_text},
        {"pid 0 passes the probe and reaches the port check",
         [&] { write_record(true, 0, "http://" + stale + "/mcp"); },
         {},
         stale_text},
        {"url without //",
         [&] { write_record(true, self, "127.0.0.1:1/mcp"); },
         {},
         "The uploader's agent endpoint is stale - it points at\n"
         ", which is not answering. The app was\n"
         "probably restarted since this file was written.\n"
         "Restart the uploader, then reconnect.\n"},
    };
    // Each case first removes the data directory, so no case sees a record left by an earlier one;
    // the ping on standard input must never be answered, so standard output stays empty.
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove_all(home.app_data(), ignored);
        c.arrange();
        const Ran ran = bridge_run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", c.env);
        EXPECT_EQ(ran.status, 1) << c.what;
        EXPECT_EQ(ran.err, c.message) << c.what;
        EXPECT_EQ(ran.out, "") << c.what;
    }
}

// The record names this process, so if the bridge could read the file it would reach the port
// check instead of reporting it.
TEST_F(BridgeProcess, AFileItMayNotReadIsReportedWithTheSystemsText) {
    write_record(true, static_cast<std::uint32_t>(::getpid()), "http://127.0.0.1:1/mcp");
    // Readable by its owner only, and the bridge runs as another user.
    fs::permissions(home.root(), fs::perms::owner_all | fs::perms::others_exec);
    for (const auto& dir : {home.data_home(), home.app_data()}) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
    }
    fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::others_exec);
    // setpriv runs the bridge as user and group 65534 with no extra groups.
    const Ran ran = bridge_run(
        "", {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // Exit status 127, or any complaint from setpriv, means it could not switch users here, for
    // instance without privileges, so the test is skipped.
    if (ran.status == 127 || ran.err.find("setpriv") != std::string::npos) {
        GTEST_SKIP() << "cannot run as another user here: " << ran.err;
    }
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, not_found_text(file) +
                           "\n\n(the file is there but could not be read: Permission denied (os "
                           "error 13))\n");
}

// A real server on its own threads, started in this process with a fresh home and default options.
TEST_F(BridgeProcess, RelaysASessionWithTheRealEndpoint) {
    mcp::McpState mcp_state;
    AppState app;
    ThreadGroup runtime;
    mcp::server::Options options;
    auto started =
        mcp::server::start({nullptr, &runtime}, home.app_data(), mcp_state, app, options);
    ASSERT_TRUE(started) << started.error();
    const std::string url = "http://" + started->address() + "/mcp";

    // Holds a notification, which gets no reply, whitespace-only lines, which send nothing, a line
    // with leading spaces, and a last line without a newline, which is still sent; three replies
    // are expected.
    const std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\r\n \t \n\n"
        R"(  {"jsonrpc":"2.0","id":1,"method":"ping"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})";
    const Ran ran = bridge_run(input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // On success the bridge writes only this one line to standard error.
    EXPECT_EQ(ran.err, "korvane-mcp: connected to " + url + " (endpoint " + file.string() + ")\n");
    std::vector<std::string> lines;
    // Splits the output into its lines at each newline.
    for (std::size_t start = 0; start < ran.out.size();) {
        const auto end = ran.out.find('\n', start);
        lines.push_back(ran.out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << ran.out;
    EXPECT_THAT(lines[0],
                ::testing::StartsWith(
                    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18",)"));
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(lines[2],
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool: nope"}})");
    EXPECT_TRUE(ran.out.ends_with("\n"));

    // With a token of an earlier start every reply is the endpoint's 401:
    // nothing is written, nothing reported.
    write_record(true, static_cast<std::uint32_t>(::getpid()), url, std::string(64, 'b'));
    const Ran refused = bridge_run(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                   "\n");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "korvane-mcp: connected to " + url + " (endpoint " + file.string() + ")\n");
    { auto stopping = std::move(*started); }
    runtime.join();
}

TEST_F(BridgeProcess, SendsEachLineAsWrittenWithItsHeadersAndKeepsTheFirstSessionId) {
    // Replies by request index: the first gives a session id and an SSE body, the second offers
    // another id with 202, the third is plain JSON, which yields no payload, and later ones are
    // SSE with CRLF.
    wire::ScriptedServer endpoint([](const wire::Received&, std::size_t index) {
        switch (index) {
            case 0:
                return wire::reply_text(200, {{"mcp-session-id", "first-id"}},
                                        "event: message\nid: 1\ndata:\ndata: {\"n\":0}\n\n");
            case 1:
                return wire::reply_text(202, {{"Mcp-Session-Id", "second-id"}}, "");
            case 2:
                return wire::reply_text(200, {}, "{\"plain\":\"json\"}");
            default:
                return wire::reply_text(200, {}, "data:{\"n\":" + std::to_string(index) + "}\r\n");
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp";
    write_record(true, static_cast<std::uint32_t>(::getpid()), url, "tok");
    // CR before LF is removed, the whitespace-only line is skipped, "  third  " is sent with its
    // spaces, "fifth \xff" is not UTF-8 and ends the relay, and "never" is never read.
    const Ran ran = bridge_run(std::string("first\n") + "second\r\n" + "   \t\n" + "  third  \n" +
                               "fourth" + "\n" + "fifth \xff\n" + "never\n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    // Payloads come only from request 0 and from request 3, "fourth".
    EXPECT_EQ(ran.out, "{\"n\":0}\n{\"n\":3}\n");
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 4u) << "blank lines send nothing; a line that is not UTF-8 ends it";
    const std::vector<std::string> bodies = {"first", "second", "  third  ", "fourth"};
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].body, bodies[i]);
        // The session header starts with the second request and keeps the id from the first reply,
        // whatever case the reply used for the header name.
        const std::string session = i == 0 ? "" : "Mcp-Session-Id: first-id\r\n";
        EXPECT_EQ(received[i].head,
                  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) +
                      "\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
                      "Accept: application/json, text/event-stream\r\n" +
                      session + "Content-Length: " + std::to_string(bodies[i].size()) + "\r\n")
            << i;
    }
}

// An empty id is an id: held from the first reply and sent, empty, on every
// later request (an HTTP client may take an empty header for "leave it out").
TEST_F(BridgeProcess, AnEmptySessionIdIsHeldAndSentEmpty) {
    // The first reply sets an empty id; each later reply offers "later-id", which must be ignored.
    wire::ScriptedServer endpoint([](const wire::Received&, std::size_t index) {
        return wire::reply_text(index == 0 ? 200 : 202,
                                {{"mcp-session-id", index == 0 ? "" : "later-id"}}, "");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp";
    write_record(true, static_cast<std::uint32_t>(::getpid()), url, "tok");
    const Ran ran = bridge_run("one\ntwo\nthree\n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_THAT(received[0].head, ::testing::Not(HasSubstr("Mcp-Session-Id")));
    for (std::size_t i = 1; i < received.size(); ++i) {
        EXPECT_THAT(received[i].head, HasSubstr("\r\nMcp-Session-Id:\r\n")) << i;
        EXPECT_THAT(received[i].head, ::testing::Not(HasSubstr("later-id"))) << i;
    }
}

TEST_F(BridgeProcess, AnEndpointThatWentAwayIsReportedPerLineUntilTheInputEnds) {
    // Held in an optional so the feed thread can destroy the server while the bridge is running.
    std::optional<wire::ScriptedServer> endpoint(
        std::in_place,
        [](const wire::Received&, std::size_t) { return wire::reply_text(200, {}, "data: {}\n"); });
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/mcp";
    write_record(true, static_cast<std::uint32_t>(::getpid()), url);
    // The probe needs it listening; the relay finds it gone.
    const Ran ran = run({bridge()}, {}, "", [&endpoint](int fd) {
        EXPECT_TRUE(testing::wait_until([&] { return endpoint->accepted() >= 1; }, 30s))
            << "the bridge never probed the endpoint";
        endpoint.reset();
        const std::string lines = "a\nb";
        (void)!::write(fd, lines.data(), lines.size());
        ::close(fd);
    });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    const std::string failed =
        "korvane-mcp: request failed: error sending request for url (" + url + ")\n";
    // One failure line per input line, after the connect line; the exit status is still 0 and
    // nothing reaches standard output.
    EXPECT_THAT(ran.err, ::testing::EndsWith(failed + failed));
}

}  // namespace
}  // namespace korvane::bridge
