// fake_engine: a stand-in for the upload engine `korvane_sync`, installed
// beside the application as `korvane_sync`. It keeps the engine's side of the
// bargain the controller relies on, checks the controller's side strictly, and
// can be scripted to misbehave.
//
// Command line: exactly `--config <absolute path> --log-level info`; anything
// else ends it with status 64 and a message on standard error. The
// configuration is read once, at start: exactly the tables
// [folder.auxiliary], [folder.metadata], [folder.processed], [folder.raw] and
// [folder.work], each with `path` (text, an existing directory),
// `delete_after_upload` (bool) and optionally `confirmation_delay` (text such
// as "1s", "5s", "500ms"), and nothing else; any deviation ends it with status
// 78 and a message on standard error.
//
// Behaviour: prints "received configuration" on standard output once ready,
// then uploads every file that appears in the `raw` folder (recursively; not
// hidden files, whose name is valid UTF-8 and begins with ".", and not files
// ending in ".tmp";
// links are not followed) once it has been unchanged for the confirmation
// delay: it prints "handling file: <path relative to raw>", streams the bytes
// over one long-lived loopback TCP connection to a sink inside this process
// (so the system's count of bytes sent sees real traffic), appends a record,
// and deletes the file when `delete_after_upload` is true (otherwise it does
// not upload the same unchanged file again). All output is unbuffered.
//
// Environment. Every setting FAKE_ENGINE_<NAME> can be given for one start
// only as FAKE_ENGINE_START_<n>_<NAME> (n counts the starts recorded in the
// state directory from 1), which wins over the plain one for that start.
//   FAKE_ENGINE_STATE_DIR          directory for start records: start-<n>.json
//                                  ({"start","pid","argv","config_path","config"},
//                                  written before any check) and start-<n>.events
//                                  (one line each: "ready", "handling <rel>",
//                                  "consumed <rel>", "sigterm", "exit <status>",
//                                  "rejected <reason>"). Without it every start is 1.
//   FAKE_ENGINE_RECORD             file that gets one JSON line per uploaded file,
//                                  appended: {"path": <rel>, "size": n, "sha256": hex}.
//   FAKE_ENGINE_READY_AFTER_MS     time from start to the readiness line (0);
//                                  "never" keeps it from ever getting ready.
//   FAKE_ENGINE_CONFIRMATION_DELAY_MS  replaces the configured confirmation delay.
//   FAKE_ENGINE_POLL_MS            how often the raw folder is looked at (20).
//   FAKE_ENGINE_FILE_MS            extra time spent on each file (0).
//   FAKE_ENGINE_BYTES_PER_SEC      streaming rate limit (0: as fast as possible).
//   FAKE_ENGINE_STALL              1: print "handling file: " for each file but
//                                  never upload, record or delete anything.
//   FAKE_ENGINE_STDERR             text written to standard error (plus a line
//                                  feed) right after the checks, e.g. an error
//                                  marker such as "QuotaExceeded".
//   FAKE_ENGINE_STDERR_PAD_BYTES   filler bytes written to standard error after it.
//   FAKE_ENGINE_STDOUT_PAD_BYTES   filler bytes written to standard output after
//                                  the readiness line.
//   FAKE_ENGINE_EXIT_AFTER_FILES   exit once this many files were uploaded.
//   FAKE_ENGINE_EXIT_AFTER_MS      exit this long after the start (0: at once,
//                                  after the checks).
//   FAKE_ENGINE_EXIT_STATUS        status of those exits (0).
//   FAKE_ENGINE_ON_SIGTERM         exit (default; status 143), ignore, or late.
//   FAKE_ENGINE_SIGTERM_DELAY_MS   how late "late" exits after SIGTERM (1000).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUsage = 64;
constexpr int kConfig = 78;
constexpr int kSoftware = 70;

enum class OnSigterm { Exit, Ignore, Late };

int g_events_fd = -1;
volatile sig_atomic_t g_on_sigterm = static_cast<int>(OnSigterm::Exit);
volatile sig_atomic_t g_sigterm_seen = 0;

int g_start = 1;
Clock::time_point g_started_at;
std::optional<Clock::time_point> g_late_since;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void event(const std::string& line) {
    if (g_events_fd >= 0) write_all(g_events_fd, line + "\n");
}

[[noreturn]] void finish(int status) {
    event("exit " + std::to_string(status));
    ::_exit(status);
}

[[noreturn]] void fail(int status, const std::string& reason) {
    write_all(STDERR_FILENO, "fake_engine: " + reason + "\n");
    event("rejected " + reason);
    finish(status);
}

void on_sigterm(int) {
    const int saved = errno;
    if (g_events_fd >= 0) {
        constexpr char kLine[] = "sigterm\n";
        [[maybe_unused]] auto n = ::write(g_events_fd, kLine, sizeof kLine - 1);
    }
    if (g_on_sigterm == static_cast<int>(OnSigterm::Exit)) {
        if (g_events_fd >= 0) {
            constexpr char kExit[] = "exit 143\n";
            [[maybe_unused]] auto n = ::write(g_events_fd, kExit, sizeof kExit - 1);
        }
        ::_exit(143);
    }
    g_sigterm_seen = 1;
    errno = saved;
}

// ---- Settings ---------------------------------------------------------------

std::optional<std::string> setting(const std::string& name) {
    const std::string per_start = "FAKE_ENGINE_START_" + std::to_string(g_start) + "_" + name;
    if (const char* value = std::getenv(per_start.c_str())) return std::string(value);
    const std::string plain = "FAKE_ENGINE_" + name;
    if (const char* value = std::getenv(plain.c_str())) return std::string(value);
    return std::nullopt;
}

std::optional<std::int64_t> number_setting(const std::string& name) {
    const auto text = setting(name);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < 0) {
        fail(kUsage, "FAKE_ENGINE_" + name + " is not a non-negative number: " + *text);
    }
    return value;
}

// ---- Time -------------------------------------------------------------------

// Exits when a scripted deadline has come: the exit-after time, or the end of
// a late reaction to SIGTERM.
void check_deadlines() {
    const auto now = Clock::now();
    if (const auto after = number_setting("EXIT_AFTER_MS")) {
        if (now - g_started_at >= std::chrono::milliseconds(*after)) {
            finish(static_cast<int>(number_setting("EXIT_STATUS").value_or(0)));
        }
    }
    if (g_sigterm_seen && g_on_sigterm == static_cast<int>(OnSigterm::Late)) {
        if (!g_late_since) g_late_since = now;
        const auto delay =
            std::chrono::milliseconds(number_setting("SIGTERM_DELAY_MS").value_or(1000));
        if (now - *g_late_since >= delay) finish(143);
    }
}

// Sleeps in short steps so scripted deadlines are kept while waiting.
void pause_for(std::chrono::nanoseconds length) {
    const auto until = Clock::now() + length;
    while (true) {
        check_deadlines();
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(5)));
    }
}

// ---- Start record -----------------------------------------------------------

std::optional<fs::path> state_dir() {
    if (const char* dir = std::getenv("FAKE_ENGINE_STATE_DIR"); dir && *dir) return fs::path(dir);
    return std::nullopt;
}

int claim_start(const fs::path& dir) {
    for (int n = 1;; ++n) {
        const fs::path claim = dir / ("start-" + std::to_string(n) + ".claim");
        const int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return n;
        }
        if (errno != EEXIST) {
            write_all(STDERR_FILENO, "fake_engine: cannot claim a start in " + dir.string() + ": " +
                                         std::strerror(errno) + "\n");
            ::_exit(kSoftware);
        }
    }
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

void record_start(const fs::path& dir, int argc, char** argv,
                  const std::optional<std::string>& config_text) {
    nlohmann::json record;
    record["start"] = g_start;
    record["pid"] = ::getpid();
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i)
        record["argv"].push_back(argv[i]);
    record["config_path"] = argc > 2 ? nlohmann::json(argv[2]) : nlohmann::json(nullptr);
    record["config"] = config_text ? nlohmann::json(*config_text) : nlohmann::json(nullptr);
    const std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

    const fs::path final_path = dir / ("start-" + std::to_string(g_start) + ".json");
    const fs::path temp = dir / ("start-" + std::to_string(g_start) + ".json.tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text << '\n';
    }
    fs::rename(temp, final_path);
}

// ---- Checks -----------------------------------------------------------------

void check_command_line(int argc, char** argv) {
    std::string seen;
    for (int i = 1; i < argc; ++i)
        seen += std::string(i > 1 ? " " : "") + argv[i];
    if (argc != 5 || std::string_view(argv[1]) != "--config" ||
        std::string_view(argv[3]) != "--log-level" || std::string_view(argv[4]) != "info") {
        fail(kUsage, "unexpected command line (want --config <path> --log-level info): " + seen);
    }
    if (!fs::path(argv[2]).is_absolute()) {
        fail(kUsage, "the configuration path is not absolute: " + std::string(argv[2]));
    }
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    if (unit == "ms") return std::chrono::milliseconds(value);
    if (unit == "s") return std::chrono::seconds(value);
    if (unit == "m") return std::chrono::minutes(value);
    return std::nullopt;
}

struct Folder {
    fs::path path;
    bool delete_after_upload = false;
    std::chrono::milliseconds confirmation_delay{0};
};

std::map<std::string, Folder> check_config(const std::string& text, const std::string& where) {
    toml::table root;
    try {
        root = toml::parse(text, where);
    } catch (const toml::parse_error& error) {
        fail(kConfig, "configuration is not valid TOML: " + std::string(error.description()));
    }
    if (root.size() != 1 || !root["folder"].is_table()) {
        fail(kConfig, "configuration must hold exactly one table, folder");
    }
    const toml::table& folders = *root["folder"].as_table();
    const std::set<std::string> wanted = {"auxiliary", "metadata", "processed", "raw", "work"};
    std::set<std::string> present;
    for (const auto& [key, node] : folders)
        present.insert(std::string(key.str()));
    if (present != wanted) {
        fail(kConfig,
             "configuration must hold exactly the folders auxiliary, metadata, processed, "
             "raw and work");
    }
    std::map<std::string, Folder> result;
    for (const auto& [key, node] : folders) {
        const std::string name(key.str());
        const toml::table* table = node.as_table();
        if (table == nullptr) fail(kConfig, "folder." + name + " is not a table");
        Folder folder;
        for (const auto& [entry_key, value] : *table) {
            const std::string entry(entry_key.str());
            if (entry == "path") {
                if (!value.is_string()) fail(kConfig, "folder." + name + ".path is not text");
                folder.path = value.as_string()->get();
            } else if (entry == "delete_after_upload") {
                if (!value.is_boolean()) {
                    fail(kConfig, "folder." + name + ".delete_after_upload is not a bool");
                }
                folder.delete_after_upload = value.as_boolean()->get();
            } else if (entry == "confirmation_delay") {
                if (!value.is_string()) {
                    fail(kConfig, "folder." + name + ".confirmation_delay is not text");
                }
                const auto delay = parse_duration(value.as_string()->get());
                if (!delay) {
                    fail(kConfig, "folder." + name + ".confirmation_delay is not a duration: " +
                                      value.as_string()->get());
                }
                folder.confirmation_delay = *delay;
            } else {
                fail(kConfig, "unknown key folder." + name + "." + entry);
            }
        }
        if (!table->contains("path")) fail(kConfig, "folder." + name + " has no path");
        if (!table->contains("delete_after_upload")) {
            fail(kConfig, "folder." + name + " has no delete_after_upload");
        }
        std::error_code ec;
        if (!fs::is_directory(folder.path, ec)) {
            fail(kConfig, "folder." + name + ".path is not a directory: " + folder.path.string());
        }
        result[name] = folder;
    }
    return result;
}

// ---- Loopback sink ----------------------------------------------------------

// One connection for the life of the process; the accepting end drains it.
int open_sink_connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail(kSoftware, std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail(kSoftware, std::string("loopback sink: ") + std::strerror(errno));
    }
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sender < 0 ||
        ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail(kSoftware, std::string("connect to loopback sink: ") + std::strerror(errno));
    }
    const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (receiver < 0) fail(kSoftware, std::string("accept: ") + std::strerror(errno));
    ::close(listener);
    std::thread([receiver] {
        std::vector<char> buffer(1 << 16);
        while (true) {
            const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }).detach();
    return sender;
}

void send_all(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(kSoftware, std::string("send to loopback sink: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// ---- Uploading --------------------------------------------------------------

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

struct Upload {
    std::uint64_t size = 0;
    std::string sha256;
};

// Streams one file to the sink at the scripted rate; none when the file went
// away before it could be opened.
std::optional<Upload> stream_file(const fs::path& path, int socket) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::int64_t rate = number_setting("BYTES_PER_SEC").value_or(0);
    const std::size_t chunk =
        rate > 0 ? static_cast<std::size_t>(std::clamp<std::int64_t>(rate / 50, 1, 1 << 16))
                 : std::size_t{1} << 16;
    std::vector<char> buffer(chunk);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    Upload upload;
    const auto begun = Clock::now();
    while (true) {
        check_deadlines();
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        EVP_DigestUpdate(digest, buffer.data(), static_cast<std::size_t>(n));
        send_all(socket, buffer.data(), static_cast<std::size_t>(n));
        upload.size += static_cast<std::uint64_t>(n);
        if (rate > 0) {
            const auto due =
                begun + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            upload.size * 1'000'000'000ULL / static_cast<std::uint64_t>(rate)));
            if (due > Clock::now()) pause_for(due - Clock::now());
        }
    }
    ::close(fd);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(digest, sum, &length);
    EVP_MD_CTX_free(digest);
    upload.sha256 = hex(sum, length);
    return upload;
}

void append_record(const std::string& rel, const Upload& upload) {
    const char* record = std::getenv("FAKE_ENGINE_RECORD");
    if (record == nullptr || *record == '\0') return;
    nlohmann::json line{{"path", rel}, {"size", upload.size}, {"sha256", upload.sha256}};
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail(kSoftware, std::string("cannot open the record: ") + std::strerror(errno));
    write_all(fd, text);
    ::close(fd);
}

// Whether a name is valid UTF-8: the JSON writer refuses any other text.
bool is_utf8(const std::string& name) {
    try {
        (void)nlohmann::json(name).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool counts(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty()) return false;
    if (name.front() == '.' && is_utf8(name)) return false;
    return path.extension().native() != ".tmp";
}

struct FileState {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileState&) const = default;
};

// The files of the raw folder that count, by path relative to it.
std::map<std::string, FileState> list_raw(const fs::path& raw) {
    std::map<std::string, FileState> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(raw, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        if (!counts(it->path())) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        files[it->path().lexically_relative(raw).generic_string()] = FileState{
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    g_started_at = Clock::now();

    const auto dir = state_dir();
    if (dir) {
        g_start = claim_start(*dir);
        const fs::path events = *dir / ("start-" + std::to_string(g_start) + ".events");
        g_events_fd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }

    const std::string reaction = setting("ON_SIGTERM").value_or("exit");
    if (reaction == "exit") {
        g_on_sigterm = static_cast<int>(OnSigterm::Exit);
    } else if (reaction == "ignore") {
        g_on_sigterm = static_cast<int>(OnSigterm::Ignore);
    } else if (reaction == "late") {
        g_on_sigterm = static_cast<int>(OnSigterm::Late);
    } else {
        fail(kUsage, "FAKE_ENGINE_ON_SIGTERM must be exit, ignore or late: " + reaction);
    }
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);

    const std::optional<std::string> config_text =
        argc > 2 ? read_whole(argv[2]) : std::optional<std::string>{};
    if (dir) record_start(*dir, argc, argv, config_text);

    check_command_line(argc, argv);
    if (!config_text) fail(kConfig, "cannot read the configuration " + std::string(argv[2]));
    const auto folders = check_config(*config_text, argv[2]);
    const Folder& raw = folders.at("raw");
    check_deadlines();

    const int sink = open_sink_connection();

    if (const auto text = setting("STDERR")) write_all(STDERR_FILENO, *text + "\n");
    const auto pad = [](int fd, std::int64_t bytes) {
        const std::string line(99, '.');
        while (bytes > 0) {
            const std::string piece =
                line.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(bytes, 100) - 1)) +
                "\n";
            write_all(fd, piece);
            bytes -= static_cast<std::int64_t>(piece.size());
        }
    };
    pad(STDERR_FILENO, number_setting("STDERR_PAD_BYTES").value_or(0));

    if (setting("READY_AFTER_MS") == "never") {
        while (true)
            pause_for(std::chrono::milliseconds(50));
    }
    pause_for(std::chrono::milliseconds(number_setting("READY_AFTER_MS").value_or(0)));
    write_all(STDOUT_FILENO, "INFO korvane_sync: received configuration from " +
                                 std::string(argv[2]) + "; watching 5 folders\n");
    event("ready");
    pad(STDOUT_FILENO, number_setting("STDOUT_PAD_BYTES").value_or(0));

    const auto delay = std::chrono::milliseconds(
        number_setting("CONFIRMATION_DELAY_MS").value_or(raw.confirmation_delay.count()));
    const auto poll = std::chrono::milliseconds(number_setting("POLL_MS").value_or(20));
    const auto file_time = std::chrono::milliseconds(number_setting("FILE_MS").value_or(0));
    const bool stall = setting("STALL") == "1";
    const auto exit_after_files = number_setting("EXIT_AFTER_FILES");

    std::map<std::string, std::pair<FileState, Clock::time_point>> watching;
    std::map<std::string, FileState> uploaded;  // kept when files are not deleted
    std::set<std::string> announced;            // stalled files already printed
    std::int64_t files_done = 0;

    while (true) {
        check_deadlines();
        const auto now = Clock::now();
        const auto files = list_raw(raw.path);
        std::erase_if(watching, [&](const auto& entry) { return !files.contains(entry.first); });
        std::erase_if(uploaded, [&](const auto& entry) { return !files.contains(entry.first); });

        std::vector<std::string> due;
        for (const auto& [rel, current] : files) {
            if (auto done = uploaded.find(rel); done != uploaded.end() && done->second == current) {
                continue;
            }
            auto seen = watching.find(rel);
            if (seen == watching.end() || !(seen->second.first == current)) {
                watching[rel] = {current, now};
                if (delay.count() > 0) continue;
            } else if (now - seen->second.second < delay) {
                continue;
            }
            due.push_back(rel);
        }

        for (const auto& rel : due) {
            if (stall) {
                if (announced.insert(rel).second) {
                    write_all(STDOUT_FILENO, "handling file: " + rel + "\n");
                    event("handling " + rel);
                }
                continue;
            }
            write_all(STDOUT_FILENO, "handling file: " + rel + "\n");
            event("handling " + rel);
            const fs::path full = raw.path / rel;
            const auto upload = stream_file(full, sink);
            if (!upload) continue;
            pause_for(file_time);
            append_record(rel, *upload);
            if (raw.delete_after_upload) {
                ::unlink(full.c_str());
            } else if (auto state = files.find(rel); state != files.end()) {
                uploaded[rel] = state->second;
            }
            watching.erase(rel);
            event("consumed " + rel);
            ++files_done;
            if (exit_after_files && files_done >= *exit_after_files) {
                finish(static_cast<int>(number_setting("EXIT_STATUS").value_or(0)));
            }
        }
        pause_for(poll);
    }
}
