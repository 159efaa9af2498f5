// End-to-end tests of pagewell against hostile clients and slow readers of its output:
// a trace reader that stops reading, a kill mid-run, junk that never makes a request,
// request lines longer than a read, heads sent a byte at a time, named pipes in the
// served folder. The real binary
// serves a fixture folder on a free loopback port.
#include "net.h"
#include "proc.h"
#include "server.h"
#include "tmpdir.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsup;

namespace {

const std::string bin = PAGEWELL_BIN;

// How long a test waits for an answer or an end at most: only a hang takes so long.
constexpr auto ceiling = 30s;

const std::string hello_answer =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain; charset=utf-8\r\nContent-Length:13\r\n"
    "Connection: close\r\n\r\nhello, world\n";
const std::string not_found_page = "<p>not found</p>\n";
const std::string not_found =
    "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
    "Content-Length:17\r\nConnection: close\r\n\r\n" +
    not_found_page;
const std::string too_long = "HTTP/1.1 414 URI Too Long\r\nContent-Type:text/html\r\n"
                             "Content-Length:0\r\nConnection: close\r\n\r\n";

struct Site {
    TempDir dir;
    Site() {
        dir.write("hello.txt", "hello, world\n");
        dir.write("404.html", not_found_page);
        dir.write("docs/a.txt", "a\n");
    }
};

// pagewell with its standard output and error on descriptors of the test's choice,
// ready once it listens and its loop waits.
struct Spawned {
    Spawned(const std::string &dir, int out_fd, int err_fd)
        : port(free_port()), proc([&] {
              Process::Options o;
              o.argv = {bin, std::to_string(port), dir};
              o.out_fd = out_fd;
              o.err_fd = err_fd;
              return o;
          }()) {
        ready = wait_bound(port) && wait_idle(proc.pid());
    }
    // Sends `sig` and returns the exit status, nullopt if the server is still running
    // after `timeout`.
    std::optional<int> end_with(int sig, std::chrono::milliseconds timeout = ceiling) {
        proc.signal(sig);
        return proc.wait(timeout);
    }

    uint16_t port;
    Process proc;
    bool ready = false;
};

// Everything a pipe holds now, without waiting.
std::string drain_pipe(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

std::string get(uint16_t port, const std::string &target, bool *timed_out = nullptr) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n", ceiling,
                         timed_out);
}

// With its trace or its error reports on a pipe that nobody reads, the server goes on
// answering every client, ends on SIGINT as always, and has written only whole lines,
// in order. A trace reader that fell behind is told on standard error how many lines
// it lost.
TEST(SlowReader, StalledPipeNeverFreezesTheServer) {
    struct Case {
        const char *what;
        bool trace_on_pipe; // else the error reports are
        std::string request;
        std::string answer;
        int requests;
    };
    // Long requests make a long trace: several MiB, more than the server holds for a
    // reader that has stopped.
    const std::string long_request =
        "GET /hello.txt HTTP/1.1\r\nX: " + std::string(3900, 'x') + "\r\n\r\n";
    const Case cases[] = {
        {"trace", true, long_request, hello_answer, 2500},
        {"error reports", false, "GET /missing HTTP/1.1\r\n\r\n", not_found, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
        TempDir logs;
        const std::string other_path = logs / "other";
        int other = open(other_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(other, 0);
        Spawned s(site.dir.path(), c.trace_on_pipe ? pipe_fds[1] : other,
                  c.trace_on_pipe ? other : pipe_fds[1]);
        close(pipe_fds[1]);
        close(other);
        ASSERT_TRUE(s.ready);

        int answered = 0;
        for (int i = 0; i < c.requests; i++) {
            bool timed_out = false;
            if (http_exchange(s.port, c.request, ceiling, &timed_out) == c.answer)
                answered++;
            if (timed_out)
                break;
        }
        ASSERT_EQ(answered, c.requests) << "the server stopped answering";
        EXPECT_EQ(s.end_with(SIGINT), std::optional<int>(0));

        fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        const std::string piped = drain_pipe(pipe_fds[0]);
        close(pipe_fds[0]);
        ASSERT_FALSE(piped.empty());
        // Whole lines in order: each line the pipe got is one the server writes (the
        // last may be cut where the server ended).
        const std::vector<std::string> starts =
            c.trace_on_pipe
                ? std::vector<std::string>{"******************** ",
                                           "fd is ",
                                           "buf[GET /hello.txt ",
                                           "X: x",
                                           "\r",
                                           "]",
                                           "method[GET], path[/hello.txt], ",
                                           "***** http Request Resource Path =  /hello.txt, ",
                                           "Connection closed.",
                                           "Caught an interrupt",
                                           "done"}
                : std::vector<std::string>{"open file err:: No such file or directory"};
        size_t lines = 0;
        for (size_t at = 0, end; (end = piped.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string one = piped.substr(at, end - at);
            bool known = false;
            for (const std::string &s : starts)
                known = known || one.rfind(s, 0) == 0 || (s == "\r" && one == "\r");
            EXPECT_TRUE(known) << "line " << lines << ": " << one.substr(0, 80);
            if (!known)
                break;
            lines++;
        }
        EXPECT_GT(lines, 3u);
        EXPECT_EQ(piped.rfind(starts[0], 0), 0u);
        if (c.trace_on_pipe) {
            const std::string err = read_file(other_path);
            EXPECT_NE(err.find(" trace lines dropped: their reader fell too far behind\n"),
                      std::string::npos)
                << err.substr(0, 300);
        }
    }
}

// A kill ends the server where it stands; what earlier loop rounds traced is in the
// trace file all the same.
TEST(SlowReader, KilledServerLeavesTheTraceOfEveryAnsweredRequest) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Site site;
        TempDir logs;
        const std::string trace_path = logs / "trace";
        int trace = open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(trace, 0);
        Spawned s(site.dir.path(), trace, trace);
        close(trace);
        ASSERT_TRUE(s.ready);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
        ASSERT_TRUE(wait_idle(s.proc.pid())) << "the server has not seen the last client's end";
        EXPECT_EQ(s.end_with(sig), std::optional<int>(128 + sig));
        const std::string out = read_file(trace_path);
        EXPECT_EQ(count(out, "buf[GET /hello.txt HTTP/1.1"), 20u);
        EXPECT_EQ(count(out, "Connection closed.\n"), 20u);
    }
}

// A client that streams bytes that never make a request is dropped after 64 KiB, so
// that it costs a bounded stretch of trace; one request line longer than a read gets
// the 414 and nothing that a cut of it would name.
TEST(Hostile, JunkAndOverlongRequestLinesAreCut) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);

    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    std::string junk;
    while (junk.size() < (1 << 20))
        junk += std::string(63, ' ') + "\n"; // wherever a read starts, no request

    size_t sent = 0;
    for (int i = 0; i < 200 && sent < (64u << 20); i++) {
        ssize_t n = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, 64u << 20) << "the server kept reading junk";
    close(fd);

    std::string dots;
    for (int i = 0; i < 2041; i++)
        dots += "./";
    struct Row {
        std::string target, answer;
    } rows[] = {
        {"/" + dots + "hello.txt.nonexistent", too_long},
        {"/" + dots + "docs/", too_long},
        {"/hello.txt", hello_answer},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(
            row.target.substr(row.target.size() - std::min<size_t>(row.target.size(), 24)));
        EXPECT_EQ(get(s.port, row.target), row.answer);
    }
    const std::string out = s.stop();
    EXPECT_LT(out.size(), size_t{200 << 10}) << "the junk was traced without bound";
    // The end that the server made of the junk's connection is traced too.
    EXPECT_EQ(count(out, "begin call conn_eventcb"), count(out, "begin call-------listener_cb"));
}

// What each read of the server returned, in order: the text of the buf[...] blocks of
// its read callbacks in the trace `out` (heads without a "]" at a line's end).
std::vector<std::string> reads_traced(const std::string &out) {
    const std::string begin = "begin call conn_readcb.........\nbuf[";
    std::vector<std::string> reads;
    for (size_t at = out.find(begin); at != std::string::npos; at = out.find(begin, at)) {
        at += begin.size();
        size_t end = at;
        while ((end = out.find("]\n", end)) != std::string::npos &&
               out.compare(end + 2, 7, "method[") != 0 && out.compare(end + 2, 5, "*****") != 0)
            end++;
        if (end == std::string::npos)
            break;
        reads.push_back(out.substr(at, end - at));
        at = end;
    }
    return reads;
}

// A head of `n` bytes as a browser sends it, its lines ended by `eol`, asking for the
// first two bytes of hello.txt.
std::string browser_head(size_t n, const std::string &eol) {
    std::string head = "GET /hello.txt HTTP/1.1" + eol + "Host: t" + eol;
    const std::string range = "Range: bytes=0-1" + eol + eol, cookie = "Cookie: ";
    return head + cookie +
           std::string(n - head.size() - cookie.size() - eol.size() - range.size(), 'c') + eol +
           range;
}

const std::string hello_part =
    "HTTP/1.1 206 Partial Content\r\nContent-Type:text/plain; charset=utf-8\r\n"
    "Content-Length:2\r\nContent-Range: bytes 0-1/13\r\nConnection: close\r\n\r\nhe";

// A client socket to `port` that sends each write as it is made (TCP_NODELAY), so
// that every piece reaches the server as a segment of its own.
int connect_nodelay(int port) {
    const int fd = connect_to(port);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}
// An honest head that comes in tiny pieces, as from a serial console, telnet in
// character mode or a proxy that forwards bytes as they come, is answered as the
// whole head it is, Range included: a byte per write 5 ms or 50 ms apart, or a few
// segments. The trace shows what each read returned, the head whole across them, and
// the server pauses between tiny reads so that they are few.
TEST(Hostile, HeadSentInTinyPiecesIsAnsweredWhole) {
    const std::string line84 = "GET /hello.txt?" + std::string(84 - 17 - 2, 'q') + " HTTP/1.1\r\n";
    auto bytes = [](const std::string &head) {
        std::vector<std::string> pieces;
        for (char c : head)
            pieces.emplace_back(1, c);
        return pieces;
    };
    const std::string head3 = browser_head(600, "\r\n");
    struct Row {
        const char *what;
        std::vector<std::string> pieces;
        int gap_ms;
        std::string answer;
        size_t reads_max; // a ceiling on the reads it takes
    } rows[] = {
        {"an 84-byte request line, then an empty line, a byte at 5 ms", bytes(line84 + "\r\n"), 5,
         hello_answer, 40},
        {"an 83-byte head with Range, a byte at 5 ms", bytes(browser_head(83, "\r\n")), 5,
         hello_part, 40},
        {"an 83-byte head with Range and bare LF, a byte at 5 ms", bytes(browser_head(83, "\n")), 5,
         hello_part, 40},
        {"a 1 KiB head with Range, a byte at 5 ms", bytes(browser_head(1024, "\r\n")), 5,
         hello_part, 40},
        {"a 200-byte head with Range and bare LF, a byte at 50 ms", bytes(browser_head(200, "\n")),
         50, hello_part, 40},
        {"a 600-byte head in three segments",
         {head3.substr(0, 5), head3.substr(5, 300), head3.substr(305)},
         5,
         hello_part,
         3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Site site;
        Server s(bin, site.dir.path());
        ASSERT_TRUE(s.ready);
        int fd = connect_nodelay(s.port);
        ASSERT_GE(fd, 0);
        std::string head;
        for (const std::string &piece : row.pieces) {
            if (!head.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(row.gap_ms));
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(piece.size()))
                break; // the server has ended the connection
            head += piece;
        }
        bool timed_out = false;
        EXPECT_EQ(read_to_eof(fd, ceiling, &timed_out), row.answer);
        EXPECT_FALSE(timed_out);
        close(fd);
        const std::vector<std::string> reads = reads_traced(s.stop());
        std::string joined;
        for (const std::string &r : reads)
            joined += r;
        EXPECT_EQ(joined, head) << "the reads traced are not the head sent";
        EXPECT_LE(reads.size(), row.reads_max);
    }
}

// A client that floods the server with writes of a byte is cut as any other: at 64 KiB
// of a head that does not end, past 64 KiB of empty lines, at a request line longer
// than a read; the trace it causes stays within about twice what it sent.
TEST(Hostile, FloodOfTinyWritesIsCutWithItsTraceBounded) {
    struct Row {
        const char *what;
        std::string head, answer;
    } rows[] = {
        {"a request line, then header bytes",
         "GET /hello.txt HTTP/1.1\r\nRange: bytes=0-1\r\nX: " + std::string(80000, 'x'),
         hello_part},
        {"empty lines", std::string(80000, '\n'), ""},
        {"a request line that does not end", "GET /" + std::string(20000, 'a'), too_long},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Site site;
        Server s(bin, site.dir.path());
        ASSERT_TRUE(s.ready);
        int fd = connect_nodelay(s.port);
        ASSERT_GE(fd, 0);
        // A byte a write, as fast as the socket takes them, until the server answers
        // or ends the connection.
        size_t sent = 0;
        std::string got;
        bool ended = false;
        while (sent < row.head.size() && !ended) {
            if (send(fd, row.head.data() + sent, 1, MSG_NOSIGNAL) != 1)
                break;
            sent++;
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(n));
            ended = n == 0 || !got.empty();
        }
        bool timed_out = false;
        got += read_to_eof(fd, ceiling, &timed_out);
        close(fd);
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(got, row.answer);
        const std::string out = s.stop();
        EXPECT_LE(out.size(), 2 * sent + (16 << 10)) << "from " << sent << " bytes sent";
    }
}

// While a 200,000-entry folder is listed (GET, then HEAD), its trace block written a
// slice at a time, another client asks for a small file and for names that are not
// there, each once the answer before has come: every answer's first bytes reach it
// only once its own trace lines are in the trace's file and, for a 404, its report in
// the reports' file.
TEST(Hostile, EveryAnswerComesAfterItsOwnTrace) {
    Site site;
    const std::string big = site.dir.mkdir("big");
    for (int i = 0; i < 200000; i++) {
        const std::string name = big + "/entry-" + std::to_string(1000000 + i);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    std::atomic<bool> listing{true};
    std::thread lister([&] {
        for (const char *method : {"GET", "HEAD"})
            http_exchange(s.port, std::string(method) + " /big/ HTTP/1.1\r\nHost: t\r\n\r\n",
                          ceiling);
        listing = false;
    });
    size_t answers = 0, early = 0, not_found = 0;
    std::string first_early;
    for (int i = 0; listing || i < 20; i++) {
        const bool missing = i % 2 == 1;
        const std::string path = (missing ? "/missing-" : "/hello.txt?") + std::to_string(i);
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        char byte;
        const bool came = recv(fd, &byte, 1, 0) == 1; // the answer's first byte
        // What the files hold now, the moment the answer has come.
        const std::string out = s.proc.out(), err = s.proc.err();
        close(fd);
        ASSERT_TRUE(came) << path;
        answers++;
        not_found += missing;
        const size_t fields = out.find("path[" + path + "]");
        const bool traced = fields != std::string::npos &&
                            out.find("end call conn_readcb", fields) != std::string::npos;
        const bool reported = !missing || count(err, "open file err::") >= not_found;
        if (!traced || !reported) {
            if (early++ == 0)
                first_early = path;
        }
    }
    lister.join();
    EXPECT_EQ(early, 0u) << early << " of " << answers << " answers came before their trace, "
                         << "the first for " << first_early;
    s.stop();
}

// Clients still connected when the server is stopped, one in each phase of a
// connection: they are freed silently, so that the server ends with status 0 (under
// the sanitizers: no leak report), nothing on standard error, and the usual trace,
// with no end traced for any of them.
TEST(Hostile, ConnectionsOpenAtTheInterruptAreFreedSilently) {
    Site site;
    site.dir.write("big.bin", std::string(24 << 20, 'b')); // more than the sockets hold
    // A listing of some 9 MB, also more than the sockets hold.
    const std::string folder = site.dir.mkdir("folder");
    for (int i = 0; i < 20000; i++) {
        const std::string name = folder + "/" + std::to_string(100000 + i) + std::string(200, 'n');
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    struct Row {
        const char *phase;
        std::string sent;
    } rows[] = {
        {"waiting for its first bytes", ""},
        {"reading its head", "GET /hello.txt HTTP/1.1\r\n"},
        {"sending a large file it does not read", "GET /big.bin HTTP/1.1\r\n\r\n"},
        {"sending a listing it does not read", "GET /folder/ HTTP/1.1\r\n\r\n"},
        {"waiting for its end after its answer", "GET /hello.txt HTTP/1.1\r\n\r\n"},
    };
    // Each client is in its phase, and the server waits, before the next one comes: the
    // listing is made and every answer before the last waits on a full socket, so that
    // the last answer's five seconds of lingering begin just before the interrupt,
    // however long the listing took.
    std::vector<int> clients;
    for (const Row &row : rows) {
        const int fd = connect_to(s.port);
        ASSERT_GE(fd, 0) << row.phase;
        send_all(fd, row.sent);
        clients.push_back(fd);
        ASSERT_TRUE(s.idle()) << row.phase;
    }
    EXPECT_EQ(read_n(clients.back(), hello_answer.size(), ceiling), hello_answer);
    const std::string out = s.stop();
    for (int fd : clients)
        close(fd);
    EXPECT_EQ(s.proc.err(), "");
    EXPECT_EQ(count(out, "begin call-------listener_cb"), std::size(rows));
    EXPECT_EQ(count(out, "begin call conn_eventcb"), 0u) << "an open connection's end was traced";
    EXPECT_TRUE(out.ends_with("******************** end call conn_readcb.........\n"
                              "Caught an interrupt signal; exiting cleanly in one seconds.\n"
                              "done\n"))
        << out.substr(out.size() - std::min<size_t>(out.size(), 400));
}

// Whether thread `tid` of this process sleeps in an open: /proc reads "running" while
// it runs, and it runs from the moment it is woken.
bool asleep_in_open(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running")
        return false;
    const long call = std::strtol(first.c_str(), nullptr, 10);
    return call == SYS_openat || call == SYS_open;
}

// A named pipe in the served folder is answered with the 404 without being opened: a
// writer waiting in its open of the pipe goes on waiting. An open for reading wakes
// it before the open returns, so once the answer has come it sleeps there still.
TEST(Hostile, NamedPipeIsNeverOpened) {
    Site site;
    const std::string fifo = site.dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> opened{false};
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = gettid();
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        opened = true;
        if (fd >= 0)
            close(fd);
    });
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    EXPECT_TRUE(wait_until([&] { return writer_tid != 0 && asleep_in_open(writer_tid); }));
    EXPECT_EQ(get(s.port, "/pipe"), not_found);
    EXPECT_TRUE(asleep_in_open(writer_tid) && !opened)
        << "the server opened the pipe and released its writer";
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    // Release the writer.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    close(reader);
    s.stop();
}

} // namespace
