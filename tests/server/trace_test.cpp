// End-to-end tests of the trace and the reports on their descriptors: the real binary
// with its standard output and error on a regular file, /dev/null, /dev/full, a file
// system that fills up, pipes and sockets (read, stalled, or shared by both streams),
// checked for lines lost, torn or out of order (from the start-up reports on), for
// flags changed on a descriptor shared with others, and for a client's text reaching
// the trace raw or as lines that read as the server's.
#include "net.h"
#include "proc.h"
#include "server.h"
#include "tmpdir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace testsup;

namespace {

const std::string bin = PAGEWELL_BIN;

// How long a test waits for an answer, a line or an end at most: only a hang takes so
// long.
constexpr auto ceiling = 30s;

const std::string hello_answer =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain; charset=utf-8\r\nContent-Length:13\r\n"
    "Connection: close\r\n\r\nhello, world\n";
const std::string not_found_page = "<p>not found</p>\n";
const std::string not_found =
    "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
    "Content-Length:17\r\nConnection: close\r\n\r\n" +
    not_found_page;
const std::string report = "open file err:: No such file or directory\n";
// What one answered request traces: the accept callback's three lines, the read
// callback's five, and three for the connection's end.
constexpr size_t lines_per_request = 11;
// And a run: the interrupt and done.
constexpr size_t lines_per_run = 2;

// A folder whose listing traces about 8 MiB in one loop round (its entry paths are
// long), twice what the server holds for a reader that has stopped.
const std::string big_folder(240, 'd');
constexpr int big_entries = 30000;

struct Site {
    TempDir dir;
    explicit Site(bool big = false) {
        dir.write("hello.txt", "hello, world\n");
        dir.write("404.html", not_found_page);
        if (!big)
            return;
        const std::string folder = dir.mkdir(big_folder);
        for (int i = 0; i < big_entries; i++) {
            const std::string name = folder + "/f" + std::to_string(100000 + i);
            close(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
};

// A descriptor of the test's own, closed when it goes out of scope.
struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

int create(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::string get(uint16_t port, const std::string &target,
                std::chrono::milliseconds timeout = ceiling) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n", timeout);
}

// Everything `fd` (non-blocking) holds now.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// A pipe whose read end is the test's, without blocking, and whose write end is
// given to the server.
struct Pipe {
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end.fd = fds[0];
            write_end.fd = fds[1];
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
        }
    }
    Fd read_end{-1}, write_end{-1};
};

// Reads `fd` until `text` has come `times` times; everything read so far.
std::string read_until(int fd, const std::string &text, size_t times) {
    std::string got;
    wait_until([&] {
        got += drain(fd);
        return count(got, text) >= times;
    });
    return got;
}

// --- Sinks that take everything ---------------------------------------------------

// A regular file or /dev/null takes every line, however much one round traces; the
// limit for readers that fall behind is not theirs, and nothing is said.
TEST(TraceSinks, ASinkThatTakesEverythingLosesNoLine) {
    Site site(true);
    for (bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "regular file" : "/dev/null");
        TempDir logs;
        Fd out(to_file ? create(logs / "trace") : open("/dev/null", O_WRONLY | O_CLOEXEC));
        Fd err(create(logs / "err"));
        ASSERT_GE(out.fd, 0);
        Server s(bin, site.dir.path(), out.fd, err.fd);
        ASSERT_TRUE(s.ready);
        const std::string page = get(s.port, "/" + big_folder + "/", 60s);
        EXPECT_EQ(page.find("HTTP/1.1 200 OK\r\n"), 0u);
        EXPECT_EQ(count(page, "<tr>"), size_t{big_entries + 2});
        s.stop();
        if (to_file) {
            const std::string trace = read_file(logs / "trace");
            EXPECT_EQ(count(trace, "############# path = " + big_folder + "/"),
                      size_t{big_entries + 2});
            EXPECT_EQ(trace.substr(trace.size() - 5), "done\n");
        }
        EXPECT_EQ(read_file(logs / "err"), "");
    }
}

// A trace on /dev/null is not made at all, since nobody reads it; the reports on
// standard error still are, and the answers are as ever.
TEST(TraceSinks, OnDevNullTheTraceIsLeftOutAndReportsAreNot) {
    Site site;
    TempDir logs;
    Fd out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    Fd err(create(logs / "err"));
    ASSERT_GE(out.fd, 0);
    Server s(bin, site.dir.path(), out.fd, err.fd);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    EXPECT_EQ(get(s.port, "/nope.txt").rfind("HTTP/1.1 404 File Not Found\r\n", 0), 0u);
    s.stop();
    EXPECT_EQ(read_file(logs / "err"), "open file err:: No such file or directory\n");
}

// --- Writes that fail -------------------------------------------------------------

// A device that refuses every write: the server serves as ever, says once why the
// trace cannot be written, and at exit how many lines it dropped, which is every line.
TEST(TraceSinks, AFullDeviceIsSaidOnceAndEveryLineCounted) {
    Site site;
    TempDir logs;
    Fd out(open("/dev/full", O_WRONLY | O_CLOEXEC));
    Fd err(create(logs / "err"));
    ASSERT_GE(out.fd, 0);
    Server s(bin, site.dir.path(), out.fd, err.fd);
    ASSERT_TRUE(s.ready);
    constexpr size_t requests = 5;
    for (size_t i = 0; i < requests; i++)
        EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    s.stop();
    EXPECT_EQ(read_file(logs / "err"),
              "pagewell: the trace could not be written: No space left on device\n"
              "pagewell: " +
                  std::to_string(requests * lines_per_request + lines_per_run) +
                  " trace lines dropped: they could not be written\n");
}

// The lines one request at a time traces (below) and the run's last two, whole.
const std::regex whole_line(
    R"(\*{20} (begin|end) call (conn_readcb|conn_eventcb)\.{9})"
    R"(|\*{20} (begin|end) call-{7}listener_cb|fd is [0-9]+)"
    R"(|buf\[GET /hello\.txt\?n=[0-9]+ HTTP/1\.1\r|Host: t\r|\r|\])"
    R"(|method\[GET\], path\[/hello\.txt\?n=[0-9]+\], protocol\[HTTP/1\.1\])"
    R"(|\*{5} http Request Resource Path =  /hello\.txt(\?n=[0-9]+)?, pf = hello\.txt(\?n=[0-9]+)?)"
    R"(|Connection closed\.|Caught an interrupt signal; exiting cleanly in one seconds\.|done)");

// A small file system of the test's own fills up under the trace. The server answers
// throughout, says once that the trace cannot be written, writes it again once there
// is room, and says at exit how many lines it dropped; the file holds whole lines
// only, and those it holds and those said to be dropped are every line of the run.
TEST(TraceSinks, AFullFileSystemTearsNoLineAndTakesTheTraceAgainOnceFreed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    Site site;
    TempDir logs, mnt;
    if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    struct Unmount {
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
        std::string at;
    } unmount{mnt.path()};
    Fd out(create(mnt / "trace"));
    Fd err(create(logs / "err"));
    ASSERT_GE(out.fd, 0);
    {
        // Everything but one page of the file system is taken.
        Fd filler(create(mnt / "filler"));
        const std::string block(4096, 'f');
        while (write(filler.fd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(ftruncate(filler.fd, lseek(filler.fd, 0, SEEK_END) - 6000), 0);
    }
    Server s(bin, site.dir.path(), out.fd, err.fd);
    ASSERT_TRUE(s.ready);
    constexpr size_t full = 20, freed = 10;
    for (size_t i = 0; i < full + freed; i++) {
        if (i == full) {
            ASSERT_EQ(unlink((mnt / "filler").c_str()), 0);
        }
        EXPECT_EQ(get(s.port, "/hello.txt?n=" + std::to_string(i)), hello_answer);
    }
    s.stop();

    const std::string errs = read_file(logs / "err");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        errs, m,
        std::regex("pagewell: the trace could not be written: No space left on device\n"
                   "pagewell: ([0-9]+) trace lines dropped: they could not be written\n")))
        << errs;
    const size_t dropped = std::stoul(m[1]);
    EXPECT_GT(dropped, 0u);

    const std::string trace = read_file(mnt / "trace");
    size_t lines = 0;
    for (size_t at = 0, end; at < trace.size(); at = end + 1, lines++) {
        end = trace.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "torn last line: " << trace.substr(at);
        ASSERT_TRUE(std::regex_match(trace.substr(at, end - at), whole_line))
            << "line " << lines << ": " << trace.substr(at, end - at);
    }
    // Each request's text is four lines of one trace line.
    EXPECT_EQ(lines - 3 * count(trace, "buf[") + dropped,
              (full + freed) * lines_per_request + lines_per_run);
    const std::string last = std::to_string(full + freed - 1);
    EXPECT_NE(trace.find("method[GET], path[/hello.txt?n=" + last + "]"), std::string::npos);
    EXPECT_EQ(trace.substr(trace.size() - 5), "done\n");
}

// --- Descriptors shared with others -----------------------------------------------

// The descriptor given as the trace is shared with every process that holds it, and
// keeps its flags: a socket is sent to without blocking, a pipe is opened anew. A
// reader that stops reading holds nothing up and is told how many lines it lost.
void expect_flags_kept(bool socket, bool other_user) {
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                     : pipe2(fds, O_CLOEXEC),
              0);
    Fd reader(fds[0]), writer(fds[1]);
    Site site;
    TempDir logs;
    Fd err(create(logs / "err"));
    Server s(bin, site.dir.path(), writer.fd, err.fd, other_user);
    ASSERT_TRUE(s.ready);
    // Nobody reads: several MiB of trace, more than the socket or pipe and the server
    // hold.
    const std::string request =
        "GET /hello.txt HTTP/1.1\r\nX: " + std::string(3900, 'x') + "\r\n\r\n";
    for (int i = 0; i < 1500; i++)
        ASSERT_EQ(http_exchange(s.port, request, ceiling), hello_answer) << "request " << i;
    const int serving = fcntl(writer.fd, F_GETFL);
    s.stop();
    if (other_user)
        EXPECT_NE(serving & O_NONBLOCK, 0) << "the server opened the pipe anew after all";
    else
        EXPECT_EQ(serving & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(writer.fd, F_GETFL) & O_NONBLOCK, 0) << "not put back at exit";
    fcntl(reader.fd, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(drain(reader.fd).rfind("******************** begin call-------listener_cb\n", 0), 0u);
    EXPECT_NE(
        read_file(logs / "err").find(" trace lines dropped: their reader fell too far behind\n"),
        std::string::npos);
}

TEST(TraceSinks, ASocketOrPipeKeepsItsFlags) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        expect_flags_kept(socket, false);
    }
}

// Where a pipe cannot be opened anew (the server runs as another user than the one
// who made it), the given one is made non-blocking while the server runs and gets its
// flags back at exit.
TEST(TraceSinks, APipeThatCannotBeOpenedAnewGetsItsFlagsBack) {
    if (geteuid() != 0)
        GTEST_SKIP() << "running the server as another user needs root";
    expect_flags_kept(false, true);
}

// --- Order ------------------------------------------------------------------------

// With both streams on one file, a report comes where it was made: after the trace
// line before it and before the end banner of its callback.
TEST(TraceOrder, OneFileForBothHoldsTheReportWhereItWasMade) {
    Site site;
    TempDir logs;
    Fd both(create(logs / "both"));
    Server s(bin, site.dir.path(), both.fd, both.fd);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/missing"), not_found);
    s.stop();
    EXPECT_NE(read_file(logs / "both")
                  .find("***** http Request Resource Path =  /missing, pf = missing\n" + report +
                        "******************** end call conn_readcb.........\n"),
              std::string::npos)
        << read_file(logs / "both");
}

// A client that has its answer finds the request's trace and report on their
// descriptors already, in the order they were made, even when the server goes on in
// the same loop round with a long listing for another client. Both requests arrive
// while the server is stopped, so that it reads them in one round.
TEST(TraceOrder, TraceAndReportComeBeforeTheAnswer) {
    Site site(true);
    for (bool one_pipe : {true, false}) {
        SCOPED_TRACE(one_pipe ? "one pipe for both" : "a pipe each");
        Pipe out, err;
        Server s(bin, site.dir.path(), out.write_end.fd,
                 one_pipe ? out.write_end.fd : err.write_end.fd);
        ASSERT_TRUE(s.ready);
        Fd missing(connect_to(s.port)), listing(connect_to(s.port));
        ASSERT_GE(listing.fd, 0);
        const std::string accepted = "******************** end call-------listener_cb\n";
        std::string trace = read_until(out.read_end.fd, accepted, 2);
        ASSERT_EQ(count(trace, accepted), 2u);

        s.proc.signal(SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return process_state(s.proc.pid()) == 'T'; }));
        send_all(missing.fd, "GET /missing HTTP/1.1\r\n\r\n");
        send_all(listing.fd, "GET /" + big_folder + "/ HTTP/1.1\r\n\r\n");
        s.proc.signal(SIGCONT);

        EXPECT_EQ(read_to_eof(missing.fd, ceiling), not_found);
        trace += drain(out.read_end.fd);
        const std::string resolved = "***** http Request Resource Path =  /missing, pf = missing\n";
        if (one_pipe) {
            EXPECT_NE(trace.find(resolved + report), std::string::npos) << trace;
        } else {
            EXPECT_NE(trace.find(resolved), std::string::npos) << trace;
            EXPECT_EQ(drain(err.read_end.fd), report);
        }
        EXPECT_EQ(read_to_eof(listing.fd, 60s).find("HTTP/1.1 200 OK\r\n"), 0u);
        // Connections still open at exit would be reported as leaks in the sanitizer
        // build.
        close(std::exchange(missing.fd, -1));
        close(std::exchange(listing.fd, -1));
        s.stop();
    }
}

// Start-up failures on a pipe that both streams share: each report comes after the
// line that standard output was given before it, as on a terminal.
TEST(TraceOrder, StartUpReportsComeAfterTheLinesBeforeThem) {
    TempDir dir;
    const std::string file = dir.write("plain", "x"), missing = dir / "missing";
    struct Row {
        std::vector<std::string> args;
        std::string both;
    } rows[] = {
        {{"0", missing},
         "dir is not exists: " + missing + "\nchdir err:: No such file or directory\n"},
        {{"0", file}, "dir is not exists: " + file + "\nchdir err:: Not a directory\n"},
        {{"0"}, "./pagewell port path\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.both);
        Pipe both;
        Process::Options o;
        o.argv = {bin};
        o.argv.insert(o.argv.end(), row.args.begin(), row.args.end());
        o.out_fd = o.err_fd = both.write_end.fd;
        Process p(o);
        EXPECT_EQ(p.wait(ceiling), std::optional<int>(255));
        EXPECT_EQ(drain(both.read_end.fd), row.both);
    }
}

// Reads a pipe from the moment it is let go until its end of file, as a reader that
// has paused and then drains: in a thread of its own, bounded in time. The thread
// starts when the reader is let go, so that none runs beside the test's while the
// server is started.
class PausedReader {
  public:
    explicit PausedReader(int fd) : fd_(fd) {}
    ~PausedReader() { all(); }
    void go() {
        if (!thread_.joinable() && !done_)
            thread_ = std::thread([this] { run(); });
    }
    // Waits until what has been read holds `text`; whether it came in time.
    bool wait_for(const std::string &text, std::chrono::seconds timeout) {
        for (auto end = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
            std::lock_guard lock(mutex_);
            if (got_.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // Everything, once the writers are gone.
    std::string all() {
        go();
        if (thread_.joinable()) {
            thread_.join();
            done_ = true;
        }
        return got_;
    }

  private:
    void run() {
        const auto end = std::chrono::steady_clock::now() + 90s;
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard lock(mutex_);
            got_.append(buf, static_cast<size_t>(n));
        }
    }
    int fd_;
    bool done_ = false;
    std::mutex mutex_;
    std::string got_;
    std::thread thread_;
};

// The sum of the counts in the lines "pagewell: N <what> dropped: ..." of `text`.
size_t said_dropped(const std::string &text, const std::string &what) {
    const std::regex said("pagewell: ([0-9]+) " + what + " dropped: [a-z ]+\n");
    size_t sum = 0;
    for (std::sregex_iterator at(text.begin(), text.end(), said), end; at != end; ++at)
        sum += std::stoul((*at)[1]);
    return sum;
}

// Both streams on one pipe (or socket) whose reader pauses long enough for the server to drop
// lines, then drains while the server goes on: every line comes whole, each report
// right after the resolved path of its request (or after the report of the lines
// dropped in between), and every line made is either there or counted as dropped.
void expect_shared_lines_whole(bool socket) {
    Site site;
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                     : pipe2(fds, O_CLOEXEC),
              0);
    Fd read_end(fds[0]), write_end(fds[1]);
    // Made before the server, which a failed check then kills first, giving the reader
    // its end of file; it reads nothing until it is let go.
    PausedReader reader(read_end.fd);
    Server s(bin, site.dir.path(), write_end.fd, write_end.fd);
    ASSERT_TRUE(s.ready);
    close(std::exchange(write_end.fd, -1));

    // Several MiB of trace while the reader pauses, more than the pipe and the server
    // hold; then more while it drains. Every eighth request is for a missing file.
    const std::string header = "X: " + std::string(3900, 'x') + "\r";
    constexpr size_t paused = 1600, draining = 400, requests = paused + draining;
    size_t missing = 0;
    for (size_t i = 0; i < requests; i++) {
        if (i == paused)
            reader.go();
        const bool miss = i % 8 == 0;
        missing += miss;
        const std::string target =
            miss ? "/missing-" + std::to_string(i) : "/hello.txt?n=" + std::to_string(i);
        const std::string answer =
            http_exchange(s.port, "GET " + target + " HTTP/1.1\r\n" + header + "\n\r\n", ceiling);
        ASSERT_EQ(answer, miss ? not_found : hello_answer) << "request " << i;
    }
    // The last request's end on the pipe: the server has caught up with its reader.
    ASSERT_EQ(get(s.port, "/hello.txt?n=last"), hello_answer);
    ASSERT_TRUE(reader.wait_for("path[/hello.txt?n=last], protocol[HTTP/1.1]\n"
                                "***** http Request Resource Path =  /hello.txt, pf = hello.txt\n"
                                "******************** end call conn_readcb.........\n",
                                ceiling));
    s.stop();
    const std::string both = reader.all();

    const std::regex short_line(
        R"(\*{20} (begin|end) call (conn_readcb|conn_eventcb)\.{9})"
        R"(|\*{20} (begin|end) call-{7}listener_cb|fd is [0-9]+|Host: t\r|\r|\])"
        R"(|buf\[GET /(missing-[0-9]+|hello\.txt\?n=([0-9]+|last)) HTTP/1\.1\r)"
        R"(|method\[GET\], path\[/(missing-[0-9]+|hello\.txt\?n=([0-9]+|last))\], )"
        R"(protocol\[HTTP/1\.1\])"
        R"(|\*{5} http Request Resource Path =  /(missing-[0-9]+, pf = missing-[0-9]+)"
        R"(|hello\.txt, pf = hello\.txt))"
        R"(|open file err:: No such file or directory)"
        R"(|pagewell: [0-9]+ (trace lines|error reports) dropped: )"
        R"(their reader fell too far behind)"
        R"(|Connection closed\.|Caught an interrupt signal; exiting cleanly in one seconds\.|done)");
    const std::regex missing_resolved(R"(\*{5} http Request Resource Path =  /missing-[0-9]+, .*)");
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < both.size(); at = end + 1) {
        end = both.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "torn last line: " << both.substr(at, 200);
        lines.push_back(both.substr(at, end - at));
        const std::string &line = lines.back();
        ASSERT_TRUE(line == header || std::regex_match(line, short_line))
            << "line " << lines.size() << " is torn or mixed: " << line.substr(0, 100) << "..."
            << line.substr(line.size() - std::min<size_t>(line.size(), 100));
    }
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("open file err:: ", 0) == 0) {
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(std::regex_match(lines[i - 1], missing_resolved))
                << "report after line " << i - 1 << ": " << lines[i - 1];
        }
        if (std::regex_match(lines[i], missing_resolved)) {
            ASSERT_LT(i + 1, lines.size());
            EXPECT_TRUE(lines[i + 1].rfind("open file err:: ", 0) == 0 ||
                        lines[i + 1].rfind("pagewell: ", 0) == 0)
                << "after line " << i << " (" << lines[i] << "): " << lines[i + 1];
        }
    }
    // Each request's text is four lines of one trace line.
    const size_t traced = lines.size() - 3 * count(both, "buf[") - count(both, "open file err") -
                          count(both, "pagewell: "),
                 dropped = said_dropped(both, "trace lines");
    EXPECT_GT(dropped, 0u) << "the reader did not fall behind";
    EXPECT_EQ(traced + dropped, (requests + 1) * lines_per_request + lines_per_run);
    EXPECT_EQ(count(both, report) + said_dropped(both, "error reports"), missing);
    EXPECT_EQ(both.substr(both.size() - 5), "done\n");
}

TEST(TraceOrder, OnePipeOrSocketForBothKeepsLinesWholeAndReportsInPlace) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        expect_shared_lines_whole(socket);
    }
}

// --- What a client sent -----------------------------------------------------------

// Wherever the trace echoes a client's text (the request text, its fields, the
// decoded path and the entry paths of a listing, whose names are made by whoever can
// write the folder), its controls but tab, DEL, the backslash and the C1 controls in
// UTF-8 (both bytes) are written as \xHH; in the fields and paths CR and LF too, so
// that no client can end a line and begin one that reads as the server's. The
// request text keeps its line ends, and every other byte keeps its value.
TEST(TraceText, AClientsControlBytesAreWrittenAsHex) {
    Site site;
    site.dir.write("ctl/a\x1b"
                   "b\x7f.txt",
                   "x");
    site.dir.write("ctl/n\nl\\c\xc2\x85.txt", "x");
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string forged = "***** http Request Resource Path =  /y, pf = y";
    struct Row {
        std::string request;
        std::vector<std::string> traced;
    } rows[] = {
        {"GET /a\x1b[2Jb\x01 HTTP/1\x7f.1\r\n\r\n",
         {"buf[GET /a\\x1b[2Jb\\x01 HTTP/1\\x7f.1\r\n\r\n]\n",
          "method[GET], path[/a\\x1b[2Jb\\x01], protocol[HTTP/1\\x7f.1]\n",
          "Resource Path =  /a\\x1b[2Jb\\x01, pf = a\\x1b[2Jb\\x01\n"}},
        {"GET /%1b%7f%09%c3%a9%5c%0d HTTP/1.1\r\n\r\n",
         {"Resource Path =  /\\x1b\\x7f\t\xc3\xa9\\x5c\\x0d, pf = "
          "\\x1b\\x7f\t\xc3\xa9\\x5c\\x0d\n"}},
        {"GE\x05T\t/ HTTP/1.1\r\n\r\n", {"buf[GE\\x05T\t/ HTTP/1.1\r\n\r\n]\n"}},
        {"GET /ctl/ HTTP/1.1\r\n\r\n",
         {"############# path = ctl/a\\x1bb\\x7f.txt\n",
          "############# path = ctl/n\\x0al\\x5cc\\xc2\\x85.txt\n"}},
        // A decoded line feed and CR cannot start a line.
        {"GET /x%0a***%2a%2a%20http%20Request%20Resource%20Path%20=%20%20/y,%20pf%20=%20y%0d "
         "HTTP/1.1\r\n\r\n",
         {"Resource Path =  /x\\x0a" + forged + "\\x0d, pf = x\\x0a" + forged + "\\x0d\n"}},
        // The method runs over line ends up to the first blank.
        {"GET\n" + forged + "\r\n\r\n", {"method[GET\\x0a*****], path[http], protocol[Request]\n"}},
        // A backslash is never the start of an escape; the request text keeps it too.
        {"GET /\\x1b HTTP/1.1\r\n\r\n",
         {"buf[GET /\\x5cx1b HTTP/1.1\r\n\r\n]\n", "path[/\\x5cx1b], protocol[HTTP/1.1]\n"}},
        // CSI and NEL, as sent and as decoded; a no-break space, é and a lone 0xc2 stay.
        {"GET /\xc2\x9b%c2%85\xc2\xa0\xc3\xa9\xc2 HTTP/1.1\r\n\r\n",
         {"buf[GET /\\xc2\\x9b%c2%85\xc2\xa0\xc3\xa9\xc2 HTTP/1.1\r\n\r\n]\n",
          "path[/\\xc2\\x9b%c2%85\xc2\xa0\xc3\xa9\xc2], ",
          "Resource Path =  /\\xc2\\x9b\\xc2\\x85\xc2\xa0\xc3\xa9\xc2, "}},
    };
    for (const Row &row : rows)
        http_exchange(s.port, row.request, ceiling);
    const std::string trace = s.stop();
    for (const Row &row : rows)
        for (const std::string &line : row.traced)
            EXPECT_NE(trace.find(line), std::string::npos) << line << "\nin\n" << trace;
    for (size_t at = 0; at < trace.size(); at++) {
        const auto c = static_cast<unsigned char>(trace[at]);
        EXPECT_TRUE(c >= 0x20 ? c != 0x7f : c == '\t' || c == '\r' || c == '\n')
            << "raw byte " << static_cast<int>(c) << " at " << at;
        const auto next = at + 1 < trace.size() ? static_cast<unsigned char>(trace[at + 1]) : 0;
        EXPECT_FALSE(c == 0xc2 && next >= 0x80 && next <= 0x9f) << "raw C1 control at " << at;
    }
    // Only the request texts, which keep their line ends, hold a line that starts as
    // the forged one.
    EXPECT_EQ(count(trace, "\n" + forged), 1u) << trace;
    EXPECT_NE(trace.find("buf[GET\n" + forged + "\r\n"), std::string::npos);
}

// The request texts of `trace` as a reader takes them: each from "buf[" at a line's
// start to the first "]" and line end (LF, or CR LF) that the server wrote, with the
// \x5d and \x5c that it wrote for a "]" and a backslash turned back; `outside` gets
// the lines between them.
std::vector<std::string> request_texts(const std::string &trace,
                                       std::vector<std::string> *outside) {
    std::vector<std::string> texts;
    for (size_t at = 0; at < trace.size();) {
        if (trace.compare(at, 4, "buf[") != 0) {
            const size_t end = std::min(trace.find('\n', at), trace.size());
            outside->push_back(trace.substr(at, end - at));
            at = end + 1;
            continue;
        }
        at += 4;
        size_t end = at;
        while (end < trace.size() &&
               !(trace[end] == ']' &&
                 (trace.compare(end + 1, 1, "\n") == 0 || trace.compare(end + 1, 2, "\r\n") == 0)))
            end++;
        std::string text;
        for (size_t i = at; i < end; i++) {
            if (trace.compare(i, 4, "\\x5d") == 0 || trace.compare(i, 4, "\\x5c") == 0) {
                text += trace[i + 3] == 'd' ? ']' : '\\';
                i += 3;
            } else {
                text += trace[i];
            }
        }
        texts.push_back(text);
        at = trace.find('\n', end) + 1;
    }
    return texts;
}

// A client cannot close the bracket of its request text: a "]" of its own right
// before a line end is written \x5d, every other byte of the text (its line ends,
// tabs and other "]") as it came. So a reader that takes the text to the first "]" and
// line end finds each read's bytes whole, and no line of the server's inside them,
// however the client cut its head or ended its lines; an ordinary head's text is as
// it always was.
TEST(TraceText, AClientCannotCloseItsRequestText) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string forged = "method[GET], path[/etc/shadow], protocol[HTTP/1.1]";
    const std::string lines = forged + "\n***** http Request Resource Path =  /etc/shadow, pf = " +
                              "etc/shadow\n############# path = etc/shadow\nConnection closed.\n";
    struct Row {
        const char *what;
        std::vector<std::string> reads;  // each sent once the server has traced the one before
        std::vector<std::string> traced; // request text lines expected as written
    } rows[] = {
        {"an ordinary head",
         {"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"},
         {"buf[GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n]\n"}},
        {"lines ending in LF, one of them ] alone",
         {"GET /hello.txt HTTP/1.1\n]\n" + lines + "\n"},
         {"buf[GET /hello.txt HTTP/1.1\n\\x5d\n" + forged.substr(0, forged.size() - 1) +
          "\\x5d\n"}},
        {"lines ending in CR LF, one of them ] alone",
         {"GET /hello.txt HTTP/1.1\r\n]\r\n" + forged + "\r\n\r\n"},
         {"buf[GET /hello.txt HTTP/1.1\r\n\\x5d\r\n"}},
        {"] at a line's start, middle and end",
         {"GET /hello.txt HTTP/1.1\r\nX-A: ]a\r\nX-B: b]c\r\nX-C: d]\r\n]X: e]]\n\r\n"},
         {"buf[GET /hello.txt HTTP/1.1\r\nX-A: ]a\r\nX-B: b]c\r\nX-C: d\\x5d\r\n]X: "
          "e]\\x5d\n\r\n]\n"}},
        {"a ] that ends a read, or stands before its CR",
         {"GET /hello.txt HTTP/1.1\n]", "\n" + forged + "\r", "\nX: y]\r\n]\r\n\r\n"},
         {"buf[GET /hello.txt HTTP/1.1\n]]\n", "buf[\n" + forged + "\r]\n",
          "buf[\nX: y\\x5d\r\n\\x5d\r\n\r\n]\n"}},
        {"the same text sent a line at a time",
         {"GET /hello.txt HTTP/1.1\n", "]\n", lines, "\n"},
         {"buf[\\x5d\n]\n"}},
        {"a client's own \\x5d",
         {"GET /hello.txt HTTP/1.1\r\nX: \\x5d]\r\n\r\n"},
         {"buf[GET /hello.txt HTTP/1.1\r\nX: \\x5cx5d\\x5d\r\n\r\n]\n"}},
    };
    std::vector<std::string> sent;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Fd c(connect_to(s.port));
        ASSERT_GE(c.fd, 0);
        for (const std::string &read : row.reads) {
            send_all(c.fd, read);
            sent.push_back(read);
            ASSERT_TRUE(s.traced("******************** end call conn_readcb", sent.size()));
        }
        EXPECT_EQ(read_to_eof(c.fd, ceiling), hello_answer);
    }
    const std::string trace = s.stop();
    for (const Row &row : rows)
        for (const std::string &line : row.traced)
            EXPECT_NE(trace.find(line), std::string::npos) << row.what << ": " << line;
    std::vector<std::string> outside;
    EXPECT_EQ(request_texts(trace, &outside), sent) << trace;
    for (const std::string &line : outside) {
        EXPECT_NE(line, forged);
        EXPECT_EQ(line.find("/etc/shadow"), std::string::npos) << line;
    }
}

} // namespace
