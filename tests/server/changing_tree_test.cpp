// End-to-end tests of pagewell while someone changes the served tree under it: a name
// flipped in a loop between two folders (a deploy link switched), or between a file, a
// larger file, a named pipe and a device. Every answer must be that of one thing the
// name held, looked up once; and a kept file rewritten through a shared mapping, which
// no status call shows. The real binary serves a fixture folder on a free loopback
// port; a thread flips the name as fast as it can meanwhile.
#include "net.h"
#include "server.h"
#include "tmpdir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsup;

namespace {

const std::string bin = PAGEWELL_BIN;

// How long each test flips its name while it asks for it at least, and how many
// flips it waits for after that, within the ceiling.
constexpr auto flipping_time = 3s;
constexpr size_t min_flips = 1000;
// How long a test waits for a state or an answer at most: only a hang takes so long.
constexpr auto ceiling = 30s;

// The server keeps what it read of a file or a folder only once their times lie more
// than this many seconds behind the wall clock (time(nullptr)), and trusts kept bytes
// for one second after it read them.
constexpr time_t settled_seconds = 2;
constexpr auto kept_trusted = 1s;

// Waits until the times of each of `paths` lie settled back as the server requires:
// true once the wall clock's second is past the latest of their change and
// modification times by more than settled_seconds.
bool wait_settled(const std::vector<std::string> &paths) {
    time_t latest = 0;
    for (const std::string &path : paths) {
        struct stat sb;
        if (stat(path.c_str(), &sb) != 0)
            return false;
        latest = std::max({latest, sb.st_mtim.tv_sec, sb.st_ctim.tv_sec});
    }
    return wait_until([&] { return time(nullptr) - settled_seconds > latest; }, ceiling);
}

std::string head(const char *status, const char *type, size_t len) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type:" + type +
           "\r\nContent-Length:" + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

std::string get(uint16_t port, const std::string &target) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n", ceiling);
}

// Puts each of its entries in turn under one name, as fast as it can, until it goes
// away: each step makes the entry under a spare name and renames it over the name,
// so that the name always holds one of them whole.
class Flipper {
  public:
    using Make = std::function<int(const std::string &spare)>; // 0 when made
    Flipper(const std::string &name, std::vector<Make> entries)
        : thread_([this, name, entries] {
              const std::string spare = name + ".spare";
              for (size_t i = 0; !stop_; i = (i + 1) % entries.size()) {
                  if (entries[i](spare) != 0 || rename(spare.c_str(), name.c_str()) != 0)
                      failed_ = true;
                  flips_++;
              }
          }) {}
    ~Flipper() {
        stop_ = true;
        thread_.join();
    }
    size_t flips() const { return flips_; }
    bool failed() const { return failed_; }
    // Whether a test started at `start` goes on asking: for flipping_time, then until
    // the name has flipped min_flips times.
    bool asking(std::chrono::steady_clock::time_point start) const {
        const auto gone = std::chrono::steady_clock::now() - start;
        return gone < flipping_time || (flips_ <= min_flips && gone < ceiling);
    }

  private:
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<size_t> flips_{0};
    std::thread thread_;
};

Flipper::Make symlink_to(const std::string &target) {
    return [target](const std::string &spare) { return symlink(target.c_str(), spare.c_str()); };
}
Flipper::Make hard_link_to(const std::string &target) {
    return [target](const std::string &spare) { return link(target.c_str(), spare.c_str()); };
}

// The rows of a listing answer, or the whole answer when it is no listing.
std::string table_of(const std::string &answer) {
    const size_t from = answer.find("<table>"), to = answer.find("</table>");
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || from == std::string::npos ||
        to == std::string::npos)
        return answer;
    return answer.substr(from, to - from);
}

// A deploy link flipped between two folders: a listing through the link is wholly one
// folder's, and a listing of either folder by its own name is always its own, never
// the names read through the link at the moment it pointed elsewhere.
TEST(FlippedFolder, EveryListingIsOfOneFolderLookedUpOnce) {
    TempDir dir;
    for (int i = 0; i < 6; i++) {
        dir.write("dirs/A/a" + std::to_string(i), "a");
        dir.write("dirs/B/b" + std::to_string(i), "bb");
    }
    ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../dirs/A", (dir / "links/current").c_str()), 0);
    // Names are kept only for folders whose times lie a few seconds back.
    ASSERT_TRUE(wait_settled({dir / "dirs/A", dir / "dirs/B"}));
    Server s(bin, dir.path());
    ASSERT_TRUE(s.ready) << s.proc.err();
    const std::string a = table_of(get(s.port, "/dirs/A/")), b = table_of(get(s.port, "/dirs/B/"));
    ASSERT_NE(a.find("a5"), std::string::npos) << a;
    ASSERT_NE(b.find("b5"), std::string::npos) << b;

    size_t asked = 0, wrong = 0;
    {
        Flipper flipper(dir / "links/current", {symlink_to("../dirs/B"), symlink_to("../dirs/A")});
        for (const auto start = std::chrono::steady_clock::now(); flipper.asking(start);) {
            const std::string through = table_of(get(s.port, "/links/current/"));
            const std::string own_a = table_of(get(s.port, "/dirs/A/"));
            const std::string own_b = table_of(get(s.port, "/dirs/B/"));
            asked += 3;
            wrong += (through != a && through != b) + (own_a != a) + (own_b != b);
        }
        EXPECT_FALSE(flipper.failed());
        EXPECT_GT(flipper.flips(), min_flips);
    }
    EXPECT_EQ(wrong, 0u) << wrong << " of " << asked << " listings wrong";
    s.stop();
}

// The listings of a changing folder share a table only when all were asked for
// before its lookups began: one asked for once another's table is ready is looked up
// afresh and shows the file made meanwhile, even while the other's client holds that
// table by reading nothing of its page (1 MB, far more than the sockets take).
TEST(ChangingFolder, ListingAskedAfterALookupIsLookedUpAfresh) {
    TempDir dir;
    for (int i = 0; i < 10000; i++)
        dir.write("big/file-" + std::to_string(i) + ".txt", "x");
    Server s(bin, dir.path());
    ASSERT_TRUE(s.ready) << s.proc.err();
    // An entry made and removed: the folder's times lie far from settled.
    dir.write("big/made", "");
    ASSERT_EQ(unlink((dir / "big/made").c_str()), 0);
    const int held = connect_to(s.port);
    send_all(held, "GET /big/ HTTP/1.1\r\nHost: t\r\n\r\n");
    // The status line follows the table's lookups.
    EXPECT_EQ(read_n(held, 17), "HTTP/1.1 200 OK\r\n");
    dir.write("big/new.txt", "y");
    const std::string fresh = get(s.port, "/big/");
    EXPECT_NE(fresh.find(">new.txt</a>"), std::string::npos) << fresh.substr(0, 300);
    EXPECT_NE(fresh.find(">file-9999.txt</a>"), std::string::npos) << fresh.substr(0, 300);
    close(held);
    s.stop();
}

// Asks a server of `dir` for /name while the name is flipped among `targets`, with a
// writer waiting in its open of store/pipe: every answer must be one of `answers`,
// and nothing opens the pipe for reading, which would let its writer go.
void ask_while_flipping(const TempDir &dir, const std::vector<std::string> &answers,
                        std::vector<Flipper::Make> targets) {
    const std::string fifo = dir / "store/pipe";
    std::atomic<bool> stopping{false};
    std::atomic<size_t> released{0};
    std::thread writer([&] {
        while (!stopping) {
            int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            if (!stopping && fd >= 0)
                released++;
        }
    });

    Server s(bin, dir.path());
    EXPECT_TRUE(s.ready);
    size_t asked = 0, wrong = 0;
    if (s.ready) {
        Flipper flipper(dir / "name", std::move(targets));
        for (const auto start = std::chrono::steady_clock::now(); flipper.asking(start);) {
            const std::string got = get(s.port, "/name");
            asked++;
            wrong += std::find(answers.begin(), answers.end(), got) == answers.end();
        }
        EXPECT_FALSE(flipper.failed());
        EXPECT_GT(flipper.flips(), min_flips);
    }
    EXPECT_EQ(wrong, 0u) << wrong << " of " << asked << " answers wrong";
    EXPECT_EQ(released, 0u) << "the pipe's writer was let go " << released << " times";

    // Let the writer go: it is waiting in its open.
    stopping = true;
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    close(reader);
    if (s.ready)
        s.stop();
}

// A name flipped between a small file, a larger one, a named pipe, a link to a device
// and another file: each answer is one regular file whole with its own length, or the
// 404. The pipe is never opened (a writer waiting in its open goes on waiting) and the
// device never read.
TEST(FlippedFile, EveryAnswerIsOneRegularFileWhole) {
    TempDir dir;
    const std::string not_found_page = "<p>not found</p>\n";
    dir.write("404.html", not_found_page);
    std::string big(64 << 10, '\0'), shorter(20 << 10, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 23);
    for (size_t i = 0; i < shorter.size(); i++)
        shorter[i] = static_cast<char>('A' + i % 19);
    const std::string small = "a small regular file\n";
    dir.write("store/small", small);
    dir.write("store/big", big);
    dir.write("store/shorter", shorter);
    const std::string fifo = dir / "store/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "store/zero").c_str()), 0);
    ASSERT_EQ(link((dir / "store/small").c_str(), (dir / "name").c_str()), 0);

    const char *plain = "text/plain; charset=utf-8";
    const std::string answers[] = {
        head("404 File Not Found", "text/html; charset=utf-8", not_found_page.size()) +
            not_found_page,
        head("200 OK", plain, small.size()) + small,
        head("200 OK", plain, big.size()) + big,
        head("200 OK", plain, shorter.size()) + shorter,
    };
    ask_while_flipping(dir, {answers, std::end(answers)},
                       {hard_link_to(dir / "store/pipe"), hard_link_to(dir / "store/big"),
                        symlink_to("store/zero"), hard_link_to(dir / "store/shorter"),
                        hard_link_to(dir / "store/small")});
}

// The same with the name flipped by links between files that lie settled long enough
// for their bytes to be kept: a kept file's bytes are served only while the name
// leads to that very file, never in place of the pipe, the device or another file
// that the name leads to meanwhile.
TEST(FlippedFile, KeptBytesAreOnlyThoseOfTheFileFound) {
    TempDir dir;
    const std::string not_found_page = "<p>not found</p>\n";
    dir.write("404.html", not_found_page);
    const std::string small = "a small regular file\n", other = "another regular file\n";
    std::string big(64 << 10, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 23);
    dir.write("store/small", small);
    dir.write("store/other", other);
    dir.write("store/big", big);
    const std::string fifo = dir / "store/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "store/zero").c_str()), 0);
    ASSERT_EQ(symlink("store/small", (dir / "name").c_str()), 0);
    // Bytes are kept only of files whose times lie a few seconds back.
    ASSERT_TRUE(wait_settled({dir / "store/small", dir / "store/other", dir / "store/big"}));

    const char *plain = "text/plain; charset=utf-8";
    const std::string answers[] = {
        head("404 File Not Found", "text/html; charset=utf-8", not_found_page.size()) +
            not_found_page,
        head("200 OK", plain, small.size()) + small,
        head("200 OK", plain, other.size()) + other,
        head("200 OK", plain, big.size()) + big,
    };
    ask_while_flipping(dir, {answers, std::end(answers)},
                       {symlink_to("store/pipe"), symlink_to("store/other"),
                        symlink_to("store/zero"), symlink_to("store/small"),
                        symlink_to("store/big"), symlink_to("store/small")});
}

// A server running as an ordinary user serves files it has kept, and whatever is then
// done to them shows in the very next answer: new bytes of the same size, a file
// renamed over the name, a mode or owner or folder that no longer lets it open the
// file (the 404, with the report an open gives), a named pipe or a link to a device
// put in its place (the 404 of what is no regular file). Every request is traced
// alike, whether its bytes were kept or not.
TEST(KeptFile, ChangesShowInTheNextAnswer) {
    TempDir dir;
    const std::string not_found_page = "<p>not found</p>\n";
    dir.write("404.html", not_found_page);
    const std::string not_found =
        head("404 File Not Found", "text/html; charset=utf-8", not_found_page.size()) +
        not_found_page;
    const std::string denied = "open file err:: Permission denied\n";
    const std::string not_regular = "open file err:: No such device or address\n";
    // Puts what `make` makes under a spare name in the place of `name`.
    auto replace = [&](const char *name, const std::function<int(const char *)> &make) {
        const std::string spare = dir / "spare";
        ASSERT_EQ(make(spare.c_str()), 0);
        ASSERT_EQ(rename(spare.c_str(), (dir / name).c_str()), 0);
    };
    struct Row {
        const char *what, *target;
        std::function<void()> change;
        std::string answer, report;
    } rows[] = {
        {"rewritten in place with as many bytes", "/same.txt",
         [&] { dir.write("same.txt", "second\n"); },
         head("200 OK", "text/plain; charset=utf-8", 7) + "second\n", ""},
        {"replaced by a rename", "/renamed.txt",
         [&] {
             dir.write("renamed.new", "second\n");
             ASSERT_EQ(rename((dir / "renamed.new").c_str(), (dir / "renamed.txt").c_str()), 0);
         },
         head("200 OK", "text/plain; charset=utf-8", 7) + "second\n", ""},
        {"made unreadable", "/unreadable.txt",
         [&] { ASSERT_EQ(chmod((dir / "unreadable.txt").c_str(), 0), 0); }, not_found, denied},
        {"given to another owner", "/owned.txt",
         [&] { ASSERT_EQ(chown((dir / "owned.txt").c_str(), 0, 0), 0); }, not_found, denied},
        {"its folder closed", "/closed/inner.txt",
         [&] { ASSERT_EQ(chmod((dir / "closed").c_str(), 0700), 0); }, not_found, denied},
        {"replaced by a named pipe", "/piped.txt",
         [&] { replace("piped.txt", [](const char *at) { return mkfifo(at, 0644); }); }, not_found,
         not_regular},
        {"replaced by a link to a device", "/device.txt",
         [&] { replace("device.txt", [](const char *at) { return symlink("/dev/zero", at); }); },
         not_found, not_regular},
    };
    for (const Row &row : rows)
        dir.write(row.target + 1, "first!\n");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "owned.txt").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((dir / "owned.txt").c_str(), 0600), 0);
    std::vector<std::string> kept;
    for (const Row &row : rows)
        kept.push_back(dir / (row.target + 1));
    ASSERT_TRUE(wait_settled(kept));

    Server s(bin, dir.path(), /*drop_root=*/true);
    ASSERT_TRUE(s.ready) << s.proc.err();
    size_t requests = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (!root && row.report == denied)
            continue; // only root can take a file away from its server
        const std::string first = head("200 OK", "text/plain; charset=utf-8", 7) + "first!\n";
        ASSERT_EQ(get(s.port, row.target), first);
        ASSERT_EQ(get(s.port, row.target), first);
        row.change();
        const std::string before = s.proc.err();
        EXPECT_EQ(get(s.port, row.target), row.answer);
        EXPECT_EQ(get(s.port, row.target), row.answer) << "asked again";
        EXPECT_EQ(s.proc.err().substr(before.size()), row.report + row.report);
        requests += 4;
    }
    const std::string trace = s.stop();
    EXPECT_EQ(count(trace, "***** http Request Resource Path =  "), requests);
    EXPECT_EQ(count(trace, "Connection closed."), requests);
}

// A file opened for reading and writing and mapped shared, whole.
class SharedMapping {
  public:
    SharedMapping(const std::string &path, size_t len)
        : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)), len_(len) {
        if (fd_ >= 0)
            bytes_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }
    ~SharedMapping() {
        if (bytes_ != MAP_FAILED)
            munmap(bytes_, len_);
        if (fd_ >= 0)
            close(fd_);
    }
    SharedMapping(const SharedMapping &) = delete;
    SharedMapping &operator=(const SharedMapping &) = delete;

    bool mapped() const { return bytes_ != MAP_FAILED; }
    char *bytes() const { return static_cast<char *>(bytes_); }

  private:
    int fd_;
    size_t len_;
    void *bytes_ = MAP_FAILED;
};

bool same_status(const struct stat &a, const struct stat &b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A write through a shared mapping moves the file's times at the first write to a clean
// page, not at later writes to the page while it stays dirty: a counter file, a
// database. Such a change shows in no status call, yet the real server serves the new
// bytes of a kept file to every request that comes a second after it read them.
TEST(KeptFileOfTheServer, WriteThroughADirtyMappingIsServedSoon) {
    TempDir dir;
    const std::string before = "count: 0001\n", after = "count: 0002\n";
    const std::string path = dir.write("counter.txt", before);
    SharedMapping map(path, before.size());
    ASSERT_TRUE(map.mapped()) << strerror(errno);
    map.bytes()[0] = before[0]; // the page is dirty from here on; the times move now
    Server s(bin, dir.path());
    ASSERT_TRUE(s.ready) << s.proc.err();
    // Bytes are kept only of files whose times lie a few seconds back.
    ASSERT_TRUE(wait_settled({path}));
    auto get_counter = [&] { return get(s.port, "/counter.txt"); };
    auto answer = [](const std::string &bytes) {
        return head("200 OK", "text/plain; charset=utf-8", bytes.size()) + bytes;
    };
    struct stat kept, written;
    ASSERT_EQ(stat(path.c_str(), &kept), 0);
    ASSERT_EQ(get_counter(), answer(before));
    ASSERT_EQ(get_counter(), answer(before));
    // The kept bytes were read before the second answer came.
    const auto read_by = std::chrono::steady_clock::now();
    memcpy(map.bytes(), after.data(), after.size());
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    if (!same_status(kept, written))
        GTEST_SKIP() << "this kernel moved the file's times or size at a write through a "
                        "dirty page of a shared mapping, so its status shows the change";
    // The server times its kept bytes on the coarse monotonic clock, which lags by up
    // to a tick: a request sent a second and a tick after `read_by` finds them a
    // second old at least.
    timespec tick{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
    const auto due = read_by + kept_trusted + std::chrono::nanoseconds(tick.tv_nsec);
    std::string got;
    bool sent_due = false;
    wait_until([&] {
        sent_due = std::chrono::steady_clock::now() >= due;
        got = get_counter();
        return got != answer(before) || sent_due;
    });
    EXPECT_EQ(got, answer(after)) << (sent_due ? "asked a second after the bytes were read" : "");
    s.stop();
}

} // namespace
