// Drops that another program, or the user, makes hard: a file swapped for
// something else between the walk and the copy, a file that changes while it
// is copied, names and depths at the system's limits, and the application's
// own folders. Each case goes through the real command and worker on a real
// file system, with the stand-in engine as a real process, and checks what
// reached the engine: every other file exactly once and intact, nothing from
// outside the drop, nothing torn, and the user's originals unchanged.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "commands/sync/sources.h"
#include "file_limits.h"
#include "mcp/state.h"
#include "shell/exit.h"
#include "staging/staging_fixture.h"
#include "unique_fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace commands::sync;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kYoung = 0s;
constexpr auto kOld = 60s;
// The length of a folder's name in the cases of paths at the system's limit.
constexpr std::size_t kLongLevel = 200;

// What a case hands to the drop zone and what must come of it.
struct Drop {
    std::vector<std::string> paths;
    std::uint64_t queued = 0;            // copy_to_daemon's answer
    Expected expected;                   // what the engine receives, each exactly once
    std::vector<Original> originals;     // what must still be as it was
    std::optional<std::string> error{};  // the staging error the page shows
    std::vector<std::string> logged{};   // lines of the application's log
    std::optional<std::string> skip{};   // why the case cannot be made here
};

// A case's world: the user's data, the session, and the hook the worker calls
// between the walk and the copy.
struct World {
    fs::path data;
    StagingSession* session = nullptr;
    std::function<void(StagingPoint, const fs::path&)> probe;
    std::vector<fs::path> mounts;  // made by the case, taken down after it

    fs::path staging() const { return session->staging(); }

    // Mounts `from` over `to` (a bind mount, as a user's tools make them);
    // the error when this system does not let the test mount.
    std::optional<std::string> bind(const fs::path& from, const fs::path& to) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "cannot mount " + from.string() + ": " + std::strerror(errno);
        }
        mounts.push_back(to);
        return std::nullopt;
    }

    // Sends this process's standard output and error to `file` until the
    // case ends; the error when they cannot be.
    std::optional<std::string> redirect_streams(const fs::path& file) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return "cannot open " + file.string() + ": " + std::strerror(errno);
        streams_file = file;
        streams_from = fs::file_size(file);
        for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            streams.emplace_back(stream, ::fcntl(stream, F_DUPFD_CLOEXEC, 0));
            ::dup2(fd, stream);
        }
        ::close(fd);
        return std::nullopt;
    }

    ~World() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (const auto& [stream, saved] : streams) {
            ::dup2(saved, stream);
            ::close(saved);
        }
        if (!streams.empty()) {
            // What the case printed meanwhile, a failure's report among it.
            const std::string printed = read_file(streams_file).substr(streams_from);
            std::fwrite(printed.data(), 1, printed.size(), stdout);
        }
        for (const auto& at : mounts)
            ::umount2(at.c_str(), MNT_DETACH);
    }

    std::vector<std::pair<int, int>> streams;  // each redirected stream and its saved copy
    fs::path streams_file;
    std::uintmax_t streams_from = 0;
};

struct HostileCase {
    const char* name;
    bool as_user;  // a case of a file its user may not read: not as root
    std::function<Drop(World&)> arrange;
    // How long the engine leaves a file waiting: long enough for the state
    // machine to see each file leave, so the page's count completes.
    const char* engine_delay_ms = "300";
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

Original file_aged(const fs::path& path, std::string content, std::chrono::seconds age) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
    set_mtime(path, std::chrono::system_clock::now() - age);
    return {path, std::move(content)};
}

// The folder most cases drop: a settled file before the one the case works
// on and a fresh one after it, so that both ways of staging run around it.
struct Race {
    Drop drop;
    fs::path victim;
    std::string victim_content;
};

Race race(World& w, std::chrono::seconds victim_age, std::size_t victim_size = 64) {
    Race r;
    const fs::path folder = w.data / "race";
    const Original first = make_file(folder / "a-first.dat", content_for(1, 300), true);
    const Original last = make_file(folder / "z-last.dat", content_for(2, 500), false);
    r.victim = folder / "m-victim.dat";
    r.victim_content = content_for(3, victim_size);
    file_aged(r.victim, r.victim_content, victim_age);
    // Outside the drop: nothing of it may ever reach the engine.
    const Original secret = make_file(w.data / "secret.txt", "the laboratory's secret", true);
    r.drop.paths = {folder.string()};
    r.drop.queued = 3;
    r.drop.expected = {{"race/a-first.dat", sha256_hex(first.content)},
                       {"race/z-last.dat", sha256_hex(last.content)}};
    r.drop.originals = {first, last, secret};
    return r;
}

// Calls `change` once, when the worker is about to open `victim`, after the
// engine has taken what was staged before it: a failure there then has
// nothing of this run left to take back.
std::function<void(StagingPoint, const fs::path&)> on_opening(World& w, fs::path victim,
                                                              std::function<void()> change) {
    return [&w, victim = std::move(victim), change = std::move(change)](StagingPoint point,
                                                                        const fs::path& source) {
        if (point != StagingPoint::Opening || source != victim) return;
        wait_until([&] { return count_files_recursive(w.staging()) == 0; }, 30s);
        change();
    };
}

// The victim swapped for something that is not a regular file: passed over,
// as the walk passes such over; the page's total no longer counts it.
Drop swapped(World& w, std::chrono::seconds age, const std::function<void(const fs::path&)>& make) {
    Race r = race(w, age);
    w.probe = on_opening(w, r.victim, [victim = r.victim, age, make] {
        fs::remove(victim);
        make(victim);
        set_mtime(victim, std::chrono::system_clock::now() - age);
    });
    return r.drop;
}

Drop swapped_for_fifo(World& w, std::chrono::seconds age) {
    return swapped(w, age,
                   [](const fs::path& victim) { ASSERT_EQ(::mkfifo(victim.c_str(), 0644), 0); });
}

Drop swapped_for_link(World& w, std::chrono::seconds age) {
    return swapped(w, age,
                   [](const fs::path& victim) { fs::create_symlink("../secret.txt", victim); });
}

// The victim replaced by a file of the user's with mode 000: it cannot be
// read, and says so as a copy failure does.
Drop swapped_for_unreadable(World& w, std::chrono::seconds age) {
    Race r = race(w, age);
    w.probe = on_opening(w, r.victim, [victim = r.victim, age] {
        fs::remove(victim);
        const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "unreadable", 10), 10);
        ::close(fd);
        set_mtime(victim, std::chrono::system_clock::now() - age);
    });
    r.drop.error = "Failed to copy " + r.victim.string() + ": Permission denied";
    r.drop.expected.erase("race/z-last.dat");  // the run ends at the failure
    return r.drop;
}

// Truncated while the worker copies it: what goes up is the file as it is
// after the truncation, never a mix of before and after.
Drop truncated_while_copied(World& w) {
    Race r = race(w, kYoung, 10 << 20);
    constexpr std::size_t kKept = 3 << 20;
    auto done = std::make_shared<std::atomic<bool>>(false);
    w.probe = [victim = r.victim, done](StagingPoint point, const fs::path& source) {
        if (point != StagingPoint::Copying || source != victim || done->exchange(true)) return;
        fs::resize_file(victim, kKept);
    };
    const std::string kept = r.victim_content.substr(0, kKept);
    r.drop.expected.emplace("race/m-victim.dat", sha256_hex(kept));
    r.drop.originals.push_back({r.victim, kept});
    return r.drop;
}

// Still being written while the worker copies it, every time it tries: it
// is not uploaded, and the user is told to drop it again once complete.
Drop growing_while_copied(World& w) {
    Race r = race(w, kYoung, 10 << 20);
    const auto before = on_opening(w, r.victim, [] {});
    w.probe = [before, victim = r.victim](StagingPoint point, const fs::path& source) {
        before(point, source);
        if (point != StagingPoint::Copying || source != victim) return;
        const int fd = ::open(victim.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string more(4096, 'g');
        ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ::close(fd);
    };
    r.drop.error = "Failed to copy " + r.victim.string() +
                   ": it changed while it was being read. Drop it again once it is complete.";
    r.drop.expected.erase("race/z-last.dat");
    return r.drop;
}

// Names of 252 and 255 bytes, the longest a file system takes, one copied
// and one linked.
Drop longest_names(World& w) {
    Drop drop;
    const fs::path folder = w.data / "long";
    const std::string n252 = std::string(248, 'n') + ".dat";
    const std::string n255 = std::string(251, 'x') + ".dat";
    for (const auto& [name, settled] : {std::pair{n252, false}, std::pair{n255, true}}) {
        const Original original = make_file(folder / name, content_for(name.size(), 700), settled);
        drop.expected.emplace("long/" + name, sha256_hex(original.content));
        drop.originals.push_back(original);
    }
    // Dropped on its own, staged at the top of the staging folder.
    const Original single = make_file(w.data / "single" / n255, "single", false);
    drop.expected.emplace(n255, sha256_hex(single.content));
    drop.originals.push_back(single);
    drop.paths = {folder.string(), single.path.string()};
    drop.queued = 3;
    return drop;
}

// Makes `levels` folders named `name` below `top`, each in the one before,
// one level at a time, as the library's own creation gives up sooner; the
// deepest one, open (invalid when a level could not be made).
UniqueFd nest(const fs::path& top, const std::string& name, int levels) {
    UniqueFd fd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && fd.valid(); ++level) {
        if (::mkdirat(fd.get(), name.c_str(), 0755) != 0) return UniqueFd();
        fd = UniqueFd(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return fd;
}

// 1,100 nested folders, every path well under the system's 4,096 bytes.
Drop deepest_tree(World& w) {
    Drop drop;
    const fs::path top = w.data / "deep";
    fs::create_directories(top);
    constexpr int kLevels = 1'100;
    EXPECT_TRUE(nest(top, "d", kLevels).valid());
    std::string relative;
    for (int level = 0; level < kLevels; ++level)
        relative += "d/";
    const fs::path file = top / (relative + "bottom.dat");
    EXPECT_LT(file.native().size() + 200, 4'096u) << "the staged path must fit too";
    write_file(file, "at the bottom");
    const Original beside = make_file(top / "beside.dat", "at the top", true);
    drop.paths = {top.string()};
    drop.queued = 2;
    drop.expected = {{"deep/" + relative + "bottom.dat", sha256_hex("at the bottom")},
                     {"deep/beside.dat", sha256_hex(beside.content)}};
    drop.originals = {{file, "at the bottom"}, beside};
    return drop;
}

// Files a user's own folder shares the drop with: the folder "race" below
// `parent`, dropped as `paths` say.
Drop with_race_in(const fs::path& parent, std::vector<std::string> paths,
                  const std::string& prefix) {
    Drop drop;
    const Original a = make_file(parent / "race" / "a.dat", "a", true);
    const Original b = make_file(parent / "race" / "b.dat", "b", false);
    drop.paths = std::move(paths);
    drop.queued = 2;
    drop.expected = {{prefix + "race/a.dat", sha256_hex("a")},
                     {prefix + "race/b.dat", sha256_hex("b")}};
    drop.originals = {a, b};
    return drop;
}

// The staging folder dropped while 40 files wait in it: they go up once, as
// staged, and never a second time from the drop.
Drop staging_folder(World& w) {
    Drop drop = with_race_in(w.data, {}, "");
    for (int n = 0; n < 40; ++n) {
        const std::string name = "first/f" + std::to_string(n) + ".dat";
        fs::create_directories(w.staging() / "first");
        write_file(w.staging() / name, content_for(n, 50));
        drop.expected.emplace(name, sha256_hex(content_for(n, 50)));
    }
    drop.paths = {w.staging().string(), (w.data / "race").string()};
    return drop;
}

// The data directory, with this session's configuration, process record and
// heartbeat in it.
Drop data_directory(World& w) {
    const fs::path app_data = w.session->session().home().app_data();
    EXPECT_TRUE(fs::exists(w.session->session().paths().config / "daemon.conf"));
    return with_race_in(w.data, {app_data.string(), (w.data / "race").string()}, "");
}

// The user's home, with the laboratory's API key file in ~/.quarn.
Drop home_with_credentials(World& w) {
    const TestHome& home = w.session->session().home();
    fs::create_directories(home.quarn());
    write_file(home.quarn() / "env", "KORVANE_API_KEY=lab-key-never-uploaded\n");
    return with_race_in(home.home(), {home.home().string()}, "home/");
}

// The laboratory's API key file in ~/.quarn.
Original key_file(World& w, std::chrono::seconds age) {
    return file_aged(w.session->session().home().quarn() / "env",
                     "KORVANE_API_KEY=lab-key-never-uploaded\n", age);
}

// Calls `change` once, when the worker is about to open its first file.
std::function<void(StagingPoint, const fs::path&)> once_opening(std::function<void()> change) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [done, change = std::move(change)](StagingPoint point, const fs::path&) {
        if (point == StagingPoint::Opening && !done->exchange(true)) change();
    };
}

// The dropped folder itself renamed after the walk, with a link to another
// folder put in its place just before the worker opens its first file: what
// goes up is what was walked (a linked file, a copied one and one a level
// down), from the folder that was walked, wherever it now lies.
Drop dropped_folder_swapped(World& w, const fs::path& target) {
    Drop drop;
    const fs::path proj = w.data / "proj";
    const fs::path moved = w.data / "proj.moved";
    for (const auto& [name, settled] : {std::pair{"env", true}, std::pair{"notes.txt", false},
                                        std::pair{"sub/deeper.dat", true}}) {
        const std::string content = std::string("the user's ") + name;
        make_file(proj / name, content, settled);
        drop.expected.emplace(std::string("proj/") + name, sha256_hex(content));
        drop.originals.push_back({moved / name, content});
    }
    w.probe = once_opening([proj, moved, target] {
        fs::rename(proj, moved);
        fs::create_directory_symlink(target, proj);
    });
    drop.paths = {proj.string()};
    drop.queued = 3;
    return drop;
}

Drop dropped_folder_swapped_for_credentials(World& w) {
    const Original key = key_file(w, kOld);
    Drop drop = dropped_folder_swapped(w, key.path.parent_path());
    drop.originals.push_back(key);
    return drop;
}

Drop dropped_folder_swapped_for_decoy(World& w) {
    const fs::path decoy = w.data / "decoy";
    const Original a = make_file(decoy / "env", "decoy env", true);
    const Original b = make_file(decoy / "notes.txt", "decoy notes", false);
    const Original c = make_file(decoy / "sub" / "deeper.dat", "decoy deeper", true);
    Drop drop = dropped_folder_swapped(w, decoy);
    drop.originals.insert(drop.originals.end(), {a, b, c});
    return drop;
}

// A file dropped on its own whose folder becomes a link to ~/.quarn before
// it is staged: the name now leads to another file, which is passed over.
Drop dropped_file_swapped(World& w, std::chrono::seconds age) {
    const fs::path proj = w.data / "proj";
    const fs::path moved = w.data / "proj.moved";
    const Original mine = file_aged(proj / "env", "the user's own env file", age);
    const Original other = make_file(w.data / "other.dat", "another dropped file", false);
    const Original key = key_file(w, age);
    w.probe = on_opening(w, mine.path, [proj, moved, quarn = key.path.parent_path()] {
        fs::rename(proj, moved);
        fs::create_directory_symlink(quarn, proj);
    });
    return Drop{.paths = {mine.path.string(), other.path.string()},
                .queued = 2,
                .expected = {{"other.dat", sha256_hex(other.content)}},
                .originals = {{moved / "env", mine.content}, other, key}};
}

// ~/.quarn moved into the drop after the walk, in the place of a folder the
// walk went through, and moved back once the worker is past it: nothing of
// it is staged.
Drop credentials_moved_into_the_drop(World& w) {
    const fs::path proj = w.data / "proj";
    const Original a = make_file(proj / "a.dat", "a", true);
    const Original env = make_file(proj / "sub" / "env", "the user's own env file", true);
    const Original z = make_file(proj / "z.dat", "z", false);
    const Original key = key_file(w, kOld);
    const fs::path quarn = key.path.parent_path();
    const fs::path away = w.data / "sub.away";
    w.probe = [quarn, away, sub = env.path.parent_path(), env = env.path, z = z.path](
                  StagingPoint point, const fs::path& source) {
        if (point != StagingPoint::Opening) return;
        if (source == env) {
            fs::rename(sub, away);
            fs::rename(quarn, sub);
        } else if (source == z && fs::exists(away)) {
            fs::rename(sub, quarn);
            fs::rename(away, sub);
        }
    };
    return Drop{.paths = {proj.string()},
                .queued = 3,
                .expected = {{"proj/a.dat", sha256_hex("a")}, {"proj/z.dat", sha256_hex("z")}},
                .originals = {a, env, z, key}};
}

// A folder the walk is about to list is swapped for a link to a folder
// outside the drop, and back once the walk is over: the walk never lists
// what lies outside, and passes the folder over.
Drop folder_swapped_during_walk(World& w) {
    const fs::path top = w.data / "walk";
    const Original a = make_file(top / "a.dat", "a", true);
    const Original f = make_file(top / "flip" / "f.dat", "in flip", true);
    const Original z = make_file(top / "z.dat", "z", false);
    const Original outside = make_file(w.data / "outside" / "adduser.conf", "outside", true);
    const fs::path flip = f.path.parent_path();
    const fs::path parked = w.data / "flip.parked";
    auto swapped = std::make_shared<std::atomic<bool>>(false);
    w.probe = [=, outside_dir = outside.path.parent_path()](StagingPoint point,
                                                            const fs::path& folder) {
        if (point == StagingPoint::Listing && folder == flip && !swapped->exchange(true)) {
            fs::rename(flip, parked);
            fs::create_directory_symlink(outside_dir, flip);
        } else if (point == StagingPoint::Opening && fs::exists(parked)) {
            fs::remove(flip);
            fs::rename(parked, flip);
        }
    };
    return Drop{.paths = {top.string()},
                .queued = 2,
                .expected = {{"walk/a.dat", sha256_hex("a")}, {"walk/z.dat", sha256_hex("z")}},
                .originals = {a, f, z, outside}};
}

// A folder renamed away just as the walk is about to list a folder inside
// it, and back when the walk moves on: the inner folder is listed whole.
Drop folder_renamed_during_walk(World& w) {
    Drop drop;
    const fs::path top = w.data / "walk";
    const fs::path outer = top / "outer";
    const fs::path away = top / "outer.away";
    for (const char* name : {"b/1.dat", "b/2.dat", "b/3.dat", "c/4.dat", "top.dat"}) {
        const Original file = make_file(outer / name, name, true);
        drop.expected.emplace(std::string("walk/outer/") + name, sha256_hex(name));
        drop.originals.push_back(file);
    }
    w.probe = [=](StagingPoint point, const fs::path& folder) {
        if (point != StagingPoint::Listing) return;
        if (folder == outer / "b") fs::rename(outer, away);
        if (folder == outer / "c") fs::rename(away, outer);
    };
    drop.paths = {top.string()};
    drop.queued = 5;
    return drop;
}

// `levels` folders with names of 200 bytes below "long", the file `name` at
// the bottom and "above.dat" in the first: the deep file is passed over,
// and only "above.dat" goes up.
Drop only_above_goes_up(World& w, std::size_t levels, const std::string& name) {
    const fs::path top = w.data / "long";
    fs::create_directories(top);
    const std::string level(kLongLevel, 'l');
    const UniqueFd deepest = nest(top, level, static_cast<int>(levels));
    const int file = ::openat(deepest.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    EXPECT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    const Original above = make_file(top / level / "above.dat", "above", true);
    return Drop{.paths = {top.string()},
                .queued = 1,
                .expected = {{"long/" + level + "/above.dat", sha256_hex("above")}},
                .originals = {above}};
}

// A file past the 4,096 bytes a path may have is passed over by the walk, as
// a file the system cannot name; the files above it go up.
Drop past_the_longest_path(World& w) {
    // Enough levels to take the path past 4,096.
    const std::size_t top = (w.data / "long").native().size();
    return only_above_goes_up(w, (4'096 - top) / (kLongLevel + 1) + 1, "beyond.dat");
}

// Files whose size reads 0 though they hold text (the system's own files),
// dropped directly and through a link: read to their end.
Drop sized_zero(World& w) {
    const std::string version = read_file("/proc/version");
    EXPECT_FALSE(version.empty());
    fs::create_directories(w.data / "links");
    fs::create_symlink("/proc/version", w.data / "links" / "version.link");
    const Original empty = make_file(w.data / "empty.dat", "", true);
    return Drop{.paths = {"/proc/version", (w.data / "links" / "version.link").string(),
                          empty.path.string()},
                .queued = 3,
                .expected = {{"version", sha256_hex(version)},
                             {"version.link", sha256_hex(version)},
                             {"empty.dat", sha256_hex("")}},
                .originals = {empty}};
}

// A name that begins with "." but is not valid UTF-8 is not hidden: the
// engine takes it like any other file.
Drop dot_name_not_utf8(World& w) {
    Drop drop;
    const Original odd = make_file(w.data / "odd" / ".\xff-hidden.dat", "odd", false);
    const Original plain = make_file(w.data / "odd" / "plain.dat", "plain", true);
    make_file(w.data / "odd" / ".hidden.dat", "hidden", true);
    drop.paths = {(w.data / "odd").string()};
    drop.queued = 2;
    // The engine records names as JSON text: the byte that is not UTF-8
    // reads as the replacement character.
    drop.expected = {{"odd/.\xEF\xBF\xBD-hidden.dat", sha256_hex("odd")},
                     {"odd/plain.dat", sha256_hex("plain")}};
    drop.originals = {odd, plain};
    return drop;
}

std::string passed_over(const fs::path& path, std::string_view why) {
    return "staging: passed over " + path.string() + ": " + std::string(why);
}

// Links to the entries of processes in /proc, this one's among them (its
// environment holds the laboratory's key), dropped on their own, and one
// dropped directly: none is read. The system-wide files there still go up
// whole.
Drop process_entries_dropped(World& w) {
    Drop drop;
    const fs::path links = w.data / "links";
    fs::create_directories(links);
    const std::string own = "/proc/" + std::to_string(::getpid());
    for (const auto& [name, target] : {std::pair{"results.csv", "/proc/self/environ"},
                                       std::pair{"cmdline.txt", "/proc/self/cmdline"},
                                       std::pair{"status.txt", "/proc/thread-self/status"},
                                       std::pair{"maps.txt", "/proc/self/task/../maps"},
                                       std::pair{"first.txt", "/proc/1/environ"}}) {
        fs::create_symlink(target, links / name);
        drop.paths.push_back((links / name).string());
        drop.logged.push_back(passed_over(links / name, kProcessRefusal));
    }
    fs::create_symlink(own + "/status", links / "pid-status.txt");
    drop.paths.push_back((links / "pid-status.txt").string());
    drop.paths.push_back("/proc/self/environ");
    drop.logged.push_back(passed_over("/proc/self/environ", kProcessRefusal));
    // Read by name, like the application does, not through its descriptors.
    const std::string version = read_file("/proc/version");
    const std::string ostype = read_file("/proc/sys/kernel/ostype");
    fs::create_symlink("/proc/sys/kernel/ostype", links / "ostype.link");
    drop.paths.push_back("/proc/version");
    drop.paths.push_back((links / "ostype.link").string());
    drop.queued = 2;
    drop.expected = {{"version", sha256_hex(version)}, {"ostype.link", sha256_hex(ostype)}};
    return drop;
}

// The application's standard output and error going to a file, as when it
// is started with them redirected, and a link dropped beside a file of the
// user's that leads through this process's entry in /proc to `target`
// (its output, or a file of the user's): wherever the way ends, it is
// passed over as the process's other entries are.
Drop linked_through_the_process(World& w, const std::string& target) {
    const fs::path output = w.data / "app-output.log";
    write_file(output, "what the application printed\n");
    make_file(w.data / "elsewhere.dat", "reached through the process's root", true);
    Drop drop;
    drop.skip = w.redirect_streams(output);
    if (drop.skip) return drop;
    const fs::path link = w.data / "links" / "results.csv";
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    const Original mine = make_file(w.data / "mine.dat", "the user's own", false);
    drop.paths = {link.string(), mine.path.string()};
    drop.queued = 1;
    drop.expected = {{"mine.dat", sha256_hex(mine.content)}};
    drop.originals = {mine};
    drop.logged = {passed_over(link, kProcessRefusal)};
    return drop;
}

// A process's entries mounted into a dropped folder, where the walk sees an
// ordinary file and folder, and a link to one beside them: none is read.
Drop process_entries_mounted(World& w) {
    Drop drop;
    const fs::path folder = w.data / "proj";
    const Original a = make_file(folder / "a.dat", "a", true);
    const fs::path results = make_file(folder / "results.csv", "stand-in", true).path;
    fs::create_directories(folder / "fdinfo");
    fs::create_symlink("/proc/self/environ", folder / "environ.link");
    drop.skip = w.bind("/proc/self/environ", results);
    if (!drop.skip) drop.skip = w.bind("/proc/self/fdinfo", folder / "fdinfo");
    drop.paths = {folder.string()};
    drop.queued = 2;  // the walk takes the mounted file for an ordinary one
    drop.expected = {{"proj/a.dat", sha256_hex("a")}};
    drop.logged = {passed_over(folder / "fdinfo", kProcessRefusal)};
    drop.originals = {a};
    return drop;
}

// The laboratory's key file hard-linked into a dropped folder, and dropped
// on its own under another name: the same file, never read.
Drop key_file_hard_linked(World& w) {
    Drop drop;
    const Original key = key_file(w, kOld);
    const fs::path folder = w.data / "proj";
    const Original a = make_file(folder / "a.dat", "a", true);
    std::error_code ec;
    fs::create_hard_link(key.path, folder / "results.csv", ec);
    if (!ec) fs::create_hard_link(key.path, w.data / "notes.txt", ec);
    if (ec) drop.skip = "the key file cannot be linked from the test's data: " + ec.message();
    drop.paths = {folder.string(), (w.data / "notes.txt").string()};
    drop.queued = 2;  // the walk sees a file like any other
    drop.expected = {{"proj/a.dat", sha256_hex("a")}};
    drop.logged = {passed_over(w.data / "notes.txt", kOwnRefusal)};
    drop.originals = {a};
    return drop;
}

// Files whose path fits the system's 4,096 bytes, but whose place in the
// staging folder (which lies deeper than the dropped folder's parent) would
// not: left out as a longer path is, never staged to wait for an engine that
// cannot open them.
Drop staged_path_past_the_longest(World& w) {
    const std::size_t source_base = (w.data / "long").native().size() + 1;
    const std::size_t staged_base = w.staging().native().size() + 1 + std::string("long/").size();
    EXPECT_GT(staged_base, source_base) << "the case needs a staging folder deeper than the data";
    const std::size_t levels = (4'095 - source_base - 50) / (kLongLevel + 1);
    // The longest source path the system takes: its staged path is longer.
    const std::size_t below = levels * (kLongLevel + 1);
    const std::string name = std::string(4'095 - source_base - below - 4, 'n') + ".dat";
    Drop drop = only_above_goes_up(w, levels, name);
    std::string deep = (w.data / "long").string();
    for (std::size_t n = 0; n < levels; ++n)
        deep += "/" + std::string(kLongLevel, 'l');
    deep += "/" + name;
    EXPECT_EQ(deep.size(), 4'095u);
    drop.logged = {"staging: passed over " + deep +
                   ": its path, or its path in the upload staging folder, is longer than the "
                   "4,095 bytes the system takes"};
    return drop;
}

// Files that really bear the name the system gives a removed file, dropped
// on their own: told from removed files by their link count, they go up.
Drop named_like_removed_files(World& w) {
    const Original young = make_file(w.data / "notes (deleted)", "the user's notes", false);
    const Original old = make_file(w.data / "old (deleted)", "older notes", true);
    return Drop{.paths = {young.path.string(), old.path.string()},
                .queued = 2,
                .expected = {{"notes (deleted)", sha256_hex(young.content)},
                             {"old (deleted)", sha256_hex(old.content)}},
                .originals = {young, old}};
}

class HostileDrop : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDrop, OnlyWhatWasChosenReachesTheEngine) {
    const HostileCase& c = GetParam();
    if (c.as_user && ::geteuid() == 0) {
        auto ran = rerun_test_unprivileged(180s);
        if (!ran) GTEST_SKIP() << "cannot run as another user here: " << ran.error();
        EXPECT_EQ(*ran, 0) << "the case failed as an unprivileged user (see its output above)";
        return;
    }
    // As the application does at start: deep trees hold a folder open per level.
    (void)limits::raise_open_file_limit();

    TempDir data;
    World world;
    world.data = data.path();
    StagingSession s([&world](AppConfig& config) {
        config.staging.probe = [&world](StagingPoint point, const fs::path& source) {
            if (world.probe) world.probe(point, source);
        };
    });
    world.session = &s;
    s.engine().set("CONFIRMATION_DELAY_MS", c.engine_delay_ms);
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());
    const Drop drop = c.arrange(world);
    if (drop.skip) GTEST_SKIP() << *drop.skip;

    auto queued = copy_to_daemon(s.app(), drop.paths);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, drop.queued);
    const bool finished = s.workers_finished(60s);
    if (!finished) {
        // A worker stuck opening a FIFO: a writer lets it go, so the test ends.
        for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
            if (!entry.is_fifo()) continue;
            const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    ASSERT_TRUE(finished) << "the worker never ended";

    // The engine records a file before it deletes it: once the folder is
    // empty, everything staged has been seen.
    EXPECT_TRUE(wait_until([&] { return count_files_recursive(s.staging()) == 0; }, 30s))
        << "a staged file the engine cannot take";
    EXPECT_EQ(consumed_under(s.engine()), drop.expected);
    EXPECT_EQ(entries_below(s.staging()), std::vector<fs::path>{}) << "nothing left behind";
    expect_originals_intact(drop.originals);
    s.with_state([&](InnerState& st) {
        EXPECT_EQ(st.staging_error, drop.error);
        EXPECT_EQ(st.manual_pending, 0u);
    });
    if (!drop.error) {
        EXPECT_TRUE(wait_until(
            [&] {
                return s.with_state([](InnerState& st) { return st.files_done == st.files_total; });
            },
            20s))
            << "the page's count never completes";
    }
    EXPECT_THAT(s.log(), Not(HasSubstr("File name too long")));
    for (const auto& line : drop.logged)
        EXPECT_THAT(s.log(), HasSubstr(line));
}

INSTANTIATE_TEST_SUITE_P(
    Staging, HostileDrop,
    ::testing::Values(
        HostileCase{"fifo_young", false, [](World& w) { return swapped_for_fifo(w, kYoung); }},
        HostileCase{"fifo_old", false, [](World& w) { return swapped_for_fifo(w, kOld); }},
        HostileCase{"link_young", false, [](World& w) { return swapped_for_link(w, kYoung); }},
        HostileCase{"link_old", false, [](World& w) { return swapped_for_link(w, kOld); }},
        HostileCase{"unreadable_young", true,
                    [](World& w) { return swapped_for_unreadable(w, kYoung); }},
        HostileCase{"unreadable_old", true,
                    [](World& w) { return swapped_for_unreadable(w, kOld); }},
        HostileCase{"truncated", false, truncated_while_copied},
        HostileCase{"growing", false, growing_while_copied},
        HostileCase{"names_252_and_255_bytes", false, longest_names},
        HostileCase{"depth_1100", false, deepest_tree},
        HostileCase{"staging_folder", false, staging_folder, "2000"},
        HostileCase{"data_directory", false, data_directory},
        HostileCase{"home_with_credentials", false, home_with_credentials},
        HostileCase{"dropped_folder_swapped_for_credentials", false,
                    dropped_folder_swapped_for_credentials},
        HostileCase{"dropped_folder_swapped_for_decoy", false, dropped_folder_swapped_for_decoy},
        HostileCase{"dropped_file_swapped_young", false,
                    [](World& w) { return dropped_file_swapped(w, kYoung); }},
        HostileCase{"dropped_file_swapped_old", false,
                    [](World& w) { return dropped_file_swapped(w, kOld); }},
        HostileCase{"credentials_moved_into_the_drop", false, credentials_moved_into_the_drop},
        HostileCase{"folder_swapped_during_walk", false, folder_swapped_during_walk},
        HostileCase{"folder_renamed_during_walk", false, folder_renamed_during_walk},
        HostileCase{"past_the_longest_path", false, past_the_longest_path},
        HostileCase{"sized_zero", false, sized_zero},
        HostileCase{"dot_name_not_utf8", false, dot_name_not_utf8},
        HostileCase{"process_entries_dropped", false, process_entries_dropped},
        HostileCase{"process_entries_mounted", false, process_entries_mounted},
        HostileCase{"stdout_through_proc_self", false,
                    [](World& w) { return linked_through_the_process(w, "/proc/self/fd/1"); }},
        HostileCase{"dev_stdout", false,
                    [](World& w) { return linked_through_the_process(w, "/dev/stdout"); }},
        HostileCase{"dev_fd_2", false,
                    [](World& w) { return linked_through_the_process(w, "/dev/fd/2"); }},
        HostileCase{"user_file_through_proc_self_root", false,
                    [](World& w) {
                        return linked_through_the_process(
                            w, "/proc/self/root" + (w.data / "elsewhere.dat").string());
                    }},
        HostileCase{"key_file_hard_linked", false, key_file_hard_linked},
        HostileCase{"staged_path_past_the_longest", false, staged_path_past_the_longest},
        HostileCase{"named_like_removed_files", false, named_like_removed_files}),
    [](const auto& info) { return std::string(info.param.name); });

// The exit while a worker is about to stage a file into folders it has yet
// to make: the session folder goes and stays gone, the exit waits for no
// worker, and the worker ends without reporting a failure.
TEST(ExitWhileStaging, SessionFolderStaysGoneAndTheWorkerEndsQuietly) {
    TempDir data;
    std::atomic<bool> waiting{false};
    fs::path session_dir;
    StagingSession s([&](AppConfig& config) {
        config.staging.probe = [&](StagingPoint point, const fs::path&) {
            if (point != StagingPoint::Opening) return;
            waiting = true;
            wait_until([&] { return !fs::exists(session_dir); }, 30s);
        };
    });
    session_dir = s.session().paths().session_dir;
    ASSERT_TRUE(s.engine_ready());
    const Original late = make_file(data.path() / "run" / "many" / "late.dat", "late", false);
    auto queued = copy_to_daemon(s.app(), {(data.path() / "run").string()});
    ASSERT_TRUE(queued && *queued == 1u);
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));

    mcp::McpState mcp;
    const auto started = std::chrono::steady_clock::now();
    shell::exit_cleanup(s.app(), mcp);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the exit waited for a worker";
    ASSERT_TRUE(s.workers_finished(30s));
    EXPECT_FALSE(fs::exists(session_dir)) << "the worker made its folders again";
    EXPECT_THAT(s.log(), Not(HasSubstr("Failed to")));
    expect_originals_intact({late});
}

// The exit with the folders of a deep drop left in the staging folder (the
// engine takes the files, not the folders): they go with the session, within
// the exit's bound.
TEST(ExitWhileStaging, TheFoldersOfADeepDropGoWithinTheBound) {
    StagingSession s;
    const fs::path session_dir = s.session().paths().session_dir;
    ASSERT_TRUE(nest(s.staging(), "d", 2'000).valid());

    mcp::McpState mcp;
    const auto started = std::chrono::steady_clock::now();
    shell::exit_cleanup(s.app(), mcp);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(fs::exists(session_dir));
}

}  // namespace
}  // namespace korvane
