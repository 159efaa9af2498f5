// A connection's phases over a real socket pair: what is answered, what the client
// receives up to its end of file, and when the connection is freed. The connection's
// time rules are shown on a driven clock, moved to the moments they turn on.
#include "fixture.h"
#include "intake.h"
#include "proc.h"
#include "server.h"
#include "trace.h"

#include <cstdint>
#include <sys/epoll.h>
#include <sys/syscall.h>

namespace {

using connection = SiteTest;

// libevent's allocations of at least `fail_from` bytes fail, and so does the next one
// when `fail_next` is set, as they would with the memory gone.
size_t fail_from = SIZE_MAX;
bool fail_next = false;
void *starving_malloc(size_t n) {
    if (fail_next || n >= fail_from) {
        fail_next = false;
        return nullptr;
    }
    return malloc(n);
}
void *starving_realloc(void *p, size_t n) {
    if (fail_next || n >= fail_from) {
        fail_next = false;
        return nullptr;
    }
    return realloc(p, n);
}
// Before any of libevent's allocations.
[[maybe_unused]] const bool starving_installed =
    (event_set_mem_functions(starving_malloc, starving_realloc, free), true);

// The loop's registrations with the kernel, as the kernel would refuse them with no
// room for one more watch: once `watches_before_refusal` reaches 0, the next one that
// adds or changes a watch fails (it counts down with each that succeeds; -1: none).
int watches_before_refusal = -1;
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event *ev) {
    if (op != EPOLL_CTL_DEL && watches_before_refusal >= 0 && watches_before_refusal-- == 0) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, ev));
}

// A connection over a real socket pair, started as the listener starts one, so that
// its phases can be watched: the socket is closed exactly when the connection is freed.
class SocketConn {
  public:
    SocketConn() {
        // As in the server, a write to a client that has gone fails instead.
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair failed");
        server_fd_ = sv[0];
        client_fd_ = sv[1];
        evutil_make_socket_nonblocking(server_fd_);
        base_ = event_base_new();
        if (base_ == nullptr || !conn_start(base_, server_fd_))
            throw std::runtime_error("no connection");
    }
    // A connection still open ends when its client goes.
    ~SocketConn() {
        if (client_fd_ >= 0)
            close_client();
        for (int i = 0; i < 200 && !freed(); i++)
            run(1);
        EXPECT_TRUE(freed()) << "the connection outlived its client";
        conn_free_all(base_); // what is kept for later connections goes with the loop
        event_base_free(base_);
    }
    SocketConn(const SocketConn &) = delete;
    SocketConn &operator=(const SocketConn &) = delete;

    int client() const { return client_fd_; }
    event_base *base() const { return base_; }
    void send(const std::string &bytes) {
        ASSERT_EQ(::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_client() {
        close(client_fd_);
        client_fd_ = -1;
    }
    bool freed() const { return !fd_is_open(server_fd_); }
    void run(int rounds = 20) {
        for (int i = 0; i < rounds; i++)
            round();
    }
    // What the client reads within `rounds` loop rounds, or up to its end of file;
    // `eof` tells whether the end came.
    std::string read_client(bool *eof, int rounds = 1000) {
        std::string got;
        *eof = false;
        for (int i = 0; i < rounds && !*eof; i++) {
            run(1);
            char buf[65536];
            ssize_t n;
            while ((n = recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(n));
            *eof = n == 0;
        }
        return got;
    }
    // The client sends `bytes` and returns what it receives meanwhile.
    std::string exchange(const std::string &bytes, bool *eof) {
        send(bytes);
        return read_client(eof, 30);
    }

    // One round of the loop, which waits for nothing: under a driven clock, a round in
    // which the sweep of the deadlines reads it.
    void round() { event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK); }
    // Runs the loop until the connection is freed, `rounds` rounds at most; true once
    // it is.
    bool run_until_freed(int rounds = 1000) {
        for (int i = 0; i < rounds && !freed(); i++)
            round();
        return freed();
    }
    // Runs the loop, the client reading into `got` what comes of the answer, until
    // `got` holds `may` bytes or the end has come; true at the end. A ceiling of rounds
    // stops a connection that sends nothing more.
    bool take(size_t may, std::string *got) {
        for (int i = 0; i < 100000 && got->size() < may; i++) {
            round();
            char buf[65536];
            ssize_t n = -1;
            while (got->size() < may &&
                   (n = recv(client_fd_, buf, std::min(sizeof buf, may - got->size()),
                             MSG_DONTWAIT)) > 0)
                got->append(buf, static_cast<size_t>(n));
            if (got->size() < may && n == 0)
                return true;
        }
        return false;
    }
    // Runs the loop until the server's side of the socket takes no more of the answer
    // while the client reads nothing: the answer stands still from then on. False if
    // the socket never filled.
    bool fill() {
        for (int i = 0; i < 100000; i++) {
            round();
            pollfd p = {server_fd_, POLLOUT, 0};
            if (poll(&p, 1, 0) == 0)
                return true;
        }
        return false;
    }

  private:
    int server_fd_ = -1, client_fd_ = -1;
    event_base *base_ = nullptr;
};

// A file of its own in a scratch folder, for a trace stream to be written to and read
// back.
class LogFile {
  public:
    LogFile()
        : path_(dir_ / "log"), fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {}
    ~LogFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    int fd() const { return fd_; }
    std::string text() const { return testsup::read_file(path_); }

  private:
    testsup::TempDir dir_;
    std::string path_;
    int fd_;
};

// The trace of one connection over a socket pair, both streams in one file: `play`
// drives the connection, and the trace is closed before the connection goes.
std::string traced(const std::function<void(SocketConn &)> &play) {
    LogFile out;
    EXPECT_GE(out.fd(), 0);
    {
        SocketConn s;
        trace_open(s.base(), out.fd(), out.fd());
        play(s);
        trace_close();
    }
    return out.text();
}

// Request bytes go in at the client's side; the answer and its end come out there.
TEST_F(connection, AnswersEachRequestWithAMethodAndAPathAndEndsEachAnswer) {
    write("a.txt", "alpha\n");
    write("big.bin", pattern(300000)); // more than a socket takes at once
    write("b.txt", "bravo\n");
    write("404.html", "<h1>not here</h1>\n");
    const std::string a = ok(plain, "alpha\n");
    const std::string b = ok(plain, "bravo\n");
    const std::string not_found =
        "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
        "Content-Length:18\r\nConnection: close\r\n\r\n"
        "<h1>not here</h1>\n";
    const std::string too_long = head(414, "URI Too Long", "text/html", 0);
    const std::string unimplemented = "HTTP/1.1 501 Not Implemented\r\nContent-Type:text/html\r\n"
                                      "Content-Length:0\r\nConnection: close\r\n\r\n";
    const std::string a_head = a.substr(0, a.find("\r\n\r\n") + 4);
    const std::string big_part = head_with(206, "Partial Content", plain, 200000,
                                           "Content-Range: bytes 100000-299999/300000\r\n") +
                                 pattern(300000).substr(100000);
    struct Row {
        const char *what;
        std::vector<std::string> sends; // each is delivered and served before the next
        std::vector<std::string> answers;
    } rows[] = {
        {"GET with headers", {"GET /a.txt HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"}, {a}},
        {"lower case", {"get /a.txt HTTP/1.1\r\n\r\n"}, {a}},
        {"mixed case", {"Get /a.txt HTTP/1.0\r\n\r\n"}, {a}},
        {"POST", {"POST /a.txt HTTP/1.1\r\n\r\n"}, {unimplemented}},
        {"POST with a body",
         {"POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
         {unimplemented}},
        {"unknown method, lower case", {"brew /a.txt HTTP/1.1\r\n\r\n"}, {unimplemented}},
        {"HEAD", {"HEAD /a.txt HTTP/1.1\r\n\r\n"}, {a_head}},
        {"range",
         {"GET /a.txt HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n"},
         {head_with(206, "Partial Content", plain, 2, "Content-Range: bytes 1-2/6\r\n") + "lp"}},
        {"range of a large file",
         {"GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=100000-\r\n\r\n"},
         {big_part}},
        // A request line with a protocol waits for the empty line that ends its head.
        {"range in a later read",
         {"GET /a.txt HTTP/1.1\r\n", "Range: bytes=1-2\r\n\r\n"},
         {"",
          head_with(206, "Partial Content", plain, 2, "Content-Range: bytes 1-2/6\r\n") + "lp"}},
        {"leading blank", {" GET /a.txt HTTP/1.1\r\n\r\n"}, {""}},
        {"no path", {"GET"}, {""}},
        // Bytes without a line end wait for the rest of their line.
        {"no protocol, end of text", {"GET /a.txt"}, {""}},
        {"no protocol, then its line end", {"GET /a.txt", "\r\n"}, {"", not_found}},
        // The path stops only at a blank, so it runs on over the line ends.
        {"no protocol, line ends", {"GET /\r\n\r\n"}, {not_found}},
        {"two requests in one read",
         {"GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"},
         {a}},
        {"request line longer than a read",
         {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"},
         {too_long}},
        // A request line that fills a read waits for its empty line when it has a
        // protocol; without one it has no head, and is answered at its line end.
        {"line with a protocol that fills a read",
         {"GET /" + std::string(4080, 'a') + " HTTP/1.1\r\n", "\r\n"},
         {"", not_found}},
        {"line without a protocol that fills a read",
         {"GET /" + std::string(4089, 'a') + "\r\n"},
         {not_found}},
        {"method longer than its field",
         {std::string(60, 'G') + " /a.txt HTTP/1.1\r\n\r\n"},
         {unimplemented}},
        {"request line in pieces", {"GET", " /b.txt HTTP/1.1\r\n\r\n"}, {"", b}},
        {"request after an unanswered one", {"GET\r\n", "GET /b.txt HTTP/1.1\r\n\r\n"}, {"", b}},
        {"request after bytes without a method",
         {" POST /a.txt HTTP/1.1\r\n\r\n", "GET /b.txt HTTP/1.1\r\n\r\n"},
         {"", b}},
        {"bytes after an answer are dropped",
         {"GET /a.txt HTTP/1.1\r\n\r\n", "GET /b.txt HTTP/1.1\r\n\r\n"},
         {a, ""}},
        {"request line in two pieces", {"GET /a.t", "xt HTTP/1.1\r\n\r\n"}, {"", a}},
        {"empty lines first", {"\r\n\nGET /a.txt HTTP/1.1\r\n\r\n"}, {a}},
        {"empty line in pieces", {"\r", "\nGET /a.txt HTTP/1.1\r\n\r\n"}, {"", a}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.sends.size(), row.answers.size());
        SocketConn s;
        for (size_t i = 0; i < row.sends.size(); i++) {
            bool eof = false;
            EXPECT_EQ(s.exchange(row.sends[i], &eof), row.answers[i]) << "after send " << i;
            // An answer is followed by the end of the sending side; silence is not.
            EXPECT_EQ(eof, !row.answers[i].empty() || (i > 0 && !row.answers[i - 1].empty()))
                << "after send " << i;
        }
    }
}

// A request is answered once it has come, however its bytes were cut into reads:
// each cut is a send of its own, read by the connection before the next.
TEST_F(connection, RequestCutAnywhereIsAnsweredAsTheWholeRequest) {
    write("a.txt", "alpha\n");
    write("ten.txt", "0123456789");
    const std::string a = ok(plain, "alpha\n");
    const std::string part =
        head_with(206, "Partial Content", plain, 4, "Content-Range: bytes 2-5/10\r\n") + "2345";
    // Sends `pieces` one by one, each read on its own: each once any pause that the
    // intake makes between tiny reads is over. What the client gets to its end.
    auto answer = [](const std::vector<std::string> &pieces) {
        TestClock clock;
        SocketConn s;
        for (const std::string &piece : pieces) {
            clock.advance(int64_t{rest_max_ms} * 1'000'000);
            s.send(piece);
            s.run(3);
        }
        bool eof = false;
        std::string got = s.read_client(&eof, 200);
        EXPECT_TRUE(eof) << "no end after the answer";
        return got;
    };
    struct Row {
        const char *what;
        std::string request, answer;
    } rows[] = {
        {"header lines that do not change the answer",
         "GET /a.txt HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\n\r\n", a},
        {"empty lines before the request line", "\r\n\n\r\nGET /a.txt HTTP/1.1\r\n\r\n", a},
        {"a range", "GET /ten.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-5\r\n\r\n", part},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(answer({row.request}), row.answer) << "in one piece";
        for (size_t cut = 1; cut < row.request.size(); cut++)
            EXPECT_EQ(answer({row.request.substr(0, cut), row.request.substr(cut)}), row.answer)
                << "cut at " << cut;
        std::vector<std::string> bytes;
        for (char c : row.request)
            bytes.emplace_back(1, c);
        EXPECT_EQ(answer(bytes), row.answer) << "a byte at a time";
    }
}

// A head that is on its way is read whole, and only its complete lines count: a Range
// line is honoured for what it asks, never for the part of it that one read held.
TEST_F(connection, HeadOnItsWayIsReadWholeAndOnlyWholeLinesCount) {
    write("big.bin", pattern(5000));
    const std::string big = pattern(5000);
    auto part = [&](size_t first, size_t last) {
        return head_with(206, "Partial Content", plain, static_cast<long>(last - first + 1),
                         "Content-Range: bytes " + std::to_string(first) + "-" +
                             std::to_string(last) + "/5000\r\n") +
               big.substr(first, last - first + 1);
    };
    const std::string whole = ok(plain, big);
    const std::string request = "GET /big.bin HTTP/1.1\r\n";
    // Header lines that put the start of a Range line at byte `at` of the head.
    auto filler = [&](size_t at) {
        return "X: " + std::string(at - request.size() - 5, 'x') + "\r\n";
    };
    struct Row {
        const char *what;
        std::vector<std::string> pieces;
        bool half_close; // the client ends its side after the last piece
        std::string answer;
    } rows[] = {
        {"a 5 KiB head with Range last, in one send",
         {request + "Cookie: " + std::string(5000, 'c') + "\r\nRange: bytes=0-9\r\n\r\n"},
         false,
         part(0, 9)},
        {"Range cut by the read of 4096 bytes",
         {request + filler(4090) + "Range: bytes=100-1999\r\n\r\n"},
         false,
         part(100, 1999)},
        {"Range cut across sends",
         {request + "Range: bytes=0-1", "99\r\n\r\n"},
         false,
         part(0, 199)},
        {"Range cut before its line end",
         {request + "Range: bytes=0-199", "\r\n\r\n"},
         false,
         part(0, 199)},
        {"the end after an unended request line", {"GET /big.bin HTTP/1.1"}, true, whole},
        {"the end after a cut Range line", {request + "Range: bytes=0-1"}, true, whole},
        {"the end after a whole Range line", {request + "Range: bytes=0-1\r\n"}, true, part(0, 1)},
        {"the end after empty lines alone", {"\r\n\r\n"}, true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SocketConn s;
        for (const std::string &piece : row.pieces) {
            s.send(piece);
            s.run(2);
        }
        if (row.half_close)
            shutdown(s.client(), SHUT_WR);
        bool eof = false;
        EXPECT_EQ(s.read_client(&eof, 200), row.answer);
        EXPECT_TRUE(eof);
    }
}

// Bytes without a line end wait for the rest of their line, up to one read's worth:
// 4096 bytes without one get the 414, however they came.
TEST_F(connection, RequestLineThatDoesNotEndWithinAReadIsTooLong) {
    write("a.txt", "alpha\n");
    const std::string too_long = head(414, "URI Too Long", "text/html", 0);
    const std::string line = "GET /" + std::string(4091, 'a');
    struct Row {
        const char *what;
        std::vector<std::string> pieces;
        std::string answer;
    } rows[] = {
        {"4096 bytes in one send", {line}, too_long},
        {"4096 bytes in two sends", {line.substr(0, 3000), line.substr(3000)}, too_long},
        {"4096 bytes after empty lines", {"\r\n\r\n" + line}, too_long},
        {"4095 bytes and the CR", {line.substr(0, 4095), "\r\n\r\n"}, too_long},
        {"a line end as byte 4096",
         {line.substr(0, 4094), "\r\n\r\n"},
         head(404, "File Not Found", "text/html; charset=utf-8", 0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SocketConn s;
        for (const std::string &piece : row.pieces) {
            s.send(piece);
            s.run(2);
        }
        bool eof = false;
        EXPECT_EQ(s.read_client(&eof, 200), row.answer);
        EXPECT_TRUE(eof);
    }
}

// Every end that the server makes is traced as the ends that the loop reports are, in
// a conn_eventcb block of its own after the block of the read that led to it; the
// want of memory is said on standard error.
TEST_F(connection, EndsTheServerMakesAreTracedAndWantOfMemoryIsSaid) {
    write("a.txt", pattern(12000)); // its body needs an allocation of its own size
    const std::string read_end = "******************** end call conn_readcb.........\n";
    const std::string end_block = "******************** begin call conn_eventcb.........\n"
                                  "%s"
                                  "******************** end call conn_eventcb.........\n";
    auto block = [&](const std::string &line) {
        std::string b = end_block;
        return b.replace(b.find("%s"), 2, line);
    };
    const std::string no_memory = "Got an error on the connection: Cannot allocate memory\n";
    struct Row {
        const char *what;
        std::function<void(SocketConn &)> act;
        std::string trace_end, err;
        bool loop_broken; // in the round that read the request
    } rows[] = {
        {"no memory for the connection's buffers",
         [](SocketConn &s) {
             fail_next = true;
             s.send("GET /a.txt HTTP/1.1\r\n\r\n");
             event_base_loop(s.base(), EVLOOP_ONCE);
         },
         block(no_memory), "Error constructing bufferevent!", true},
        {"no memory for the answer",
         [](SocketConn &s) {
             fail_from = 8192;
             s.send("GET /a.txt HTTP/1.1\r\n\r\n");
             event_base_loop(s.base(), EVLOOP_ONCE);
             fail_from = SIZE_MAX;
         },
         read_end + block(no_memory), "pagewell: answer dropped: Cannot allocate memory\n", false},
        {"64 KiB without a request",
         [](SocketConn &s) {
             const std::string lines(16 << 10, '\n');
             for (int i = 0; i < 5; i++) {
                 s.send(" x" + lines.substr(2)); // one request line and empty lines
                 s.run(3);
             }
         },
         read_end + block(""), "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LogFile out, err;
        ASSERT_GE(out.fd(), 0);
        ASSERT_GE(err.fd(), 0);
        {
            SocketConn s;
            trace_open(s.base(), out.fd(), err.fd());
            row.act(s);
            EXPECT_EQ(event_base_got_break(s.base()) != 0, row.loop_broken);
            bool eof = false;
            EXPECT_EQ(s.read_client(&eof, 50), "") << "an answer was sent";
            EXPECT_TRUE(eof);
            EXPECT_TRUE(s.freed());
            trace_close();
        }
        const std::string trace = out.text();
        EXPECT_TRUE(trace.ends_with(row.trace_end)) << trace.substr(0, 2000);
        EXPECT_EQ(err.text(), row.err);
    }
}

// A watch that the loop cannot register ends its connection as the want of memory
// does, traced, instead of leaving it open with nothing watching it: the client gets
// what was sent and the end, and the connection is freed.
TEST_F(connection, WatchTheLoopRefusesEndsTheConnectionAsWantOfMemory) {
    write("big.bin", pattern(4 << 20)); // far more than a socket pair holds
    const std::string answer = ok(plain, pattern(4 << 20));
    const std::string no_memory = "******************** begin call conn_eventcb.........\n"
                                  "Got an error on the connection: Cannot allocate memory\n"
                                  "******************** end call conn_eventcb.........\n";
    struct Row {
        const char *what;
        int watches_before; // that succeed after the connection has started
        bool whole;         // the whole answer arrives
    } rows[] = {
        {"writing what the socket did not take at once", 0, false},
        {"reading what comes after the answer", 1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string trace = traced([&](SocketConn &s) {
            watches_before_refusal = row.watches_before;
            s.send("GET /big.bin HTTP/1.1\r\n\r\n");
            bool eof = false;
            const std::string got = s.read_client(&eof, 2000);
            watches_before_refusal = -1;
            EXPECT_TRUE(eof) << "the connection was left open";
            EXPECT_EQ(got.size() == answer.size(), row.whole) << got.size() << " bytes";
            EXPECT_TRUE(answer.starts_with(got)) << "the bytes sent are not the answer's";
            EXPECT_TRUE(s.freed());
        });
        EXPECT_TRUE(trace.ends_with(no_memory)) << trace.substr(0, 2000);
    }
}

TEST_F(connection, AnswerIsFollowedByEndOfFileAndFreedOnClose) {
    write("big.bin", pattern(300000)); // more than a socket takes at once
    SocketConn s;
    const std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
    s.send(request);
    bool eof = false;
    EXPECT_EQ(s.read_client(&eof), ok(plain, pattern(300000)));
    EXPECT_TRUE(eof) << "the sending side was not shut down after the answer";
    EXPECT_FALSE(s.freed()) << "freed before the client closed";

    s.send("GET /big.bin HTTP/1.1\r\n\r\n");
    s.run();
    EXPECT_FALSE(s.freed());
    s.close_client();
    s.run();
    EXPECT_TRUE(s.freed()) << "not freed after the client closed";
}

// A body larger than a piece of the stream is queued a piece at a time, the first
// shorter than the rest: every size and range around those bounds arrives byte for
// byte, and the file is closed once the body has gone.
TEST_F(connection, LargeBodiesArriveWholeAcrossTheirPieces) {
    const size_t mib = 1 << 20;
    const size_t size = 3 * mib + 5;
    write("big.bin", pattern(size));
    struct Row {
        const char *what;
        size_t file;       // the file's size for this row
        const char *range; // a Range header's value, or none
        size_t first, len; // the bytes expected
    } rows[] = {
        {"one piece exactly", mib, nullptr, 0, mib},
        {"a byte more than one piece", mib + 1, nullptr, 0, mib + 1},
        {"several pieces and a short last one", size, nullptr, 0, size},
        {"a range across every piece bound", size, "bytes=7-3145727", 7, 3 * mib - 7},
        {"a range of the last bytes", size, "bytes=-2097160", size - 2097160, 2097160},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(truncate("big.bin", 0), 0);
        write("big.bin", pattern(row.file));
        const int fds = open_fd_count();
        const std::string body = pattern(row.file).substr(row.first, row.len);
        std::string expected;
        if (row.range == nullptr) {
            expected = ok(plain, body);
        } else {
            const std::string line = "Content-Range: bytes " + std::to_string(row.first) + "-" +
                                     std::to_string(row.first + row.len - 1) + "/" +
                                     std::to_string(row.file) + "\r\n";
            expected =
                head_with(206, "Partial Content", plain, static_cast<long>(row.len), line) + body;
        }
        {
            SocketConn s;
            std::string request = "GET /big.bin HTTP/1.1\r\n";
            if (row.range != nullptr)
                request += std::string("Range: ") + row.range + "\r\n";
            s.send(request + "\r\n");
            bool eof = false;
            const std::string got = s.read_client(&eof, 5000);
            EXPECT_TRUE(got == expected)
                << "got " << got.size() << " bytes of " << expected.size()
                << ", first difference at "
                << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                       got.begin();
            EXPECT_TRUE(eof);
        }
        EXPECT_EQ(open_fd_count(), fds) << "the file or the socket was left open";
    }
}

// However a connection ends, in whichever phase, it is freed at once, and what its
// client was sent up to then arrives whole, followed by the end.
TEST_F(connection, EndsInEveryPhaseFreeTheConnection) {
    write("big.bin", pattern(4 << 20)); // far more than a socket pair holds
    write("small.txt", "small\n");
    const std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
    struct Row {
        const char *what;
        std::function<void(SocketConn &)> act;
    } rows[] = {
        {"closed before any byte", [](SocketConn &s) { s.close_client(); }},
        {"closed while its request is unanswered",
         [](SocketConn &s) {
             s.send("GET");
             s.run(5);
             s.close_client();
         }},
        {"closed while its answer is being sent",
         [&](SocketConn &s) {
             s.send(request);
             s.run(5);
             s.close_client();
         }},
        {"closed after its answer",
         [](SocketConn &s) {
             bool eof = false;
             EXPECT_EQ(s.exchange("GET /small.txt HTTP/1.1\r\n\r\n", &eof), ok(plain, "small\n"));
             EXPECT_TRUE(eof);
             s.close_client();
         }},
        {"half-closed after its request",
         [&](SocketConn &s) {
             s.send(request);
             shutdown(s.client(), SHUT_WR);
             bool eof = false;
             EXPECT_EQ(s.read_client(&eof, 5000), ok(plain, pattern(4 << 20)));
             EXPECT_TRUE(eof);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SocketConn s;
        row.act(s);
        for (int i = 0; i < 100 && !s.freed(); i++)
            s.run(1);
        EXPECT_TRUE(s.freed());
    }
}

// The connections still open when the server ends are freed by conn_free_all in
// whichever phase they are, silently: each client gets the end at once, and nothing
// is traced. (Under the sanitizers, what each held is found freed at exit.)
TEST_F(connection, ConnectionsStillOpenAreFreedSilentlyInEveryPhase) {
    write("big.bin", pattern(4 << 20)); // far more than a socket pair holds
    write("small.txt", "small\n");
    // A folder whose listing takes more than one slice of the loop to prepare.
    for (int i = 0; i < 20000; i++)
        write("many/" + std::to_string(100000 + i) + std::string(100, 'n'), "");
    struct Row {
        const char *phase;
        std::string sent;
        int rounds;  // loop rounds before the end (the first waits for the request)
        bool answer; // some of the answer has come by then
    } rows[] = {
        {"before its first read", "", 0, false},
        {"waiting for its first bytes", "", 2, false},
        {"reading its head", "GET /small.txt HTTP/1.1\r\n", 1, false},
        {"preparing its listing", "GET /many/ HTTP/1.1\r\n\r\n", 1, false},
        {"sending a listing", "GET /many/ HTTP/1.1\r\n\r\n", 200, true},
        {"sending a large file", "GET /big.bin HTTP/1.1\r\n\r\n", 5, true},
        {"after its answer", "GET /small.txt HTTP/1.1\r\n\r\n", 5, true},
        {"after its answer, before the next round", "GET /small.txt HTTP/1.1\r\n\r\n", 1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.phase);
        LogFile out;
        ASSERT_GE(out.fd(), 0);
        {
            SocketConn s;
            trace_open(s.base(), out.fd(), out.fd());
            if (!row.sent.empty())
                s.send(row.sent);
            for (int i = 0; i < row.rounds; i++)
                event_base_loop(s.base(), i == 0 ? EVLOOP_ONCE : EVLOOP_NONBLOCK);
            char buf[65536];
            EXPECT_EQ(recv(s.client(), buf, sizeof buf, MSG_DONTWAIT) > 0, row.answer);
            trace_flush();
            const std::string before = out.text();
            conn_free_all(s.base());
            EXPECT_TRUE(s.freed());
            trace_flush();
            EXPECT_EQ(out.text(), before) << "the end was traced";
            bool eof = false;
            s.read_client(&eof, 5);
            EXPECT_TRUE(eof);
            trace_close();
        }
    }
}

// A file truncated while it is being sent ends its answer short: the client gets what
// was sent and the end, and the connection is freed at once, its file with it.
TEST_F(connection, FileTruncatedWhileSentEndsTheAnswer) {
    write("big.bin", pattern(4 << 20));
    const int fds = open_fd_count();
    {
        SocketConn s;
        s.send("GET /big.bin HTTP/1.1\r\n\r\n");
        s.run(5); // the socket fills and the answer waits for the client
        ASSERT_FALSE(s.freed());
        ASSERT_EQ(truncate("big.bin", 1 << 20), 0);
        bool eof = false;
        const std::string got = s.read_client(&eof, 1000);
        EXPECT_TRUE(eof) << "no end after the truncation";
        EXPECT_LT(got.size(), static_cast<size_t>(4 << 20));
        EXPECT_EQ(got.substr(0, 100), ok(plain, pattern(4 << 20)).substr(0, 100));
        for (int i = 0; i < 100 && !s.freed(); i++)
            s.run(1);
        EXPECT_TRUE(s.freed()) << "the connection outlived its answer";
    }
    EXPECT_EQ(open_fd_count(), fds) << "the file or the socket was left open";
}

// The trace of a read callback's block, that of an end the server made (for a
// deadline: the banners alone), and that of the peer's end.
const std::string read_begin = "******************** begin call conn_readcb.........\n";
const std::string read_end = "******************** end call conn_readcb.........\n";
const std::string deadline_end = "******************** begin call conn_eventcb.........\n"
                                 "******************** end call conn_eventcb.........\n";
const std::string peer_end = "******************** begin call conn_eventcb.........\n"
                             "Connection closed.\n"
                             "******************** end call conn_eventcb.........\n";

// That the connection was ended by the server, after its read callback's block:
// traced with the banners alone, its one conn_eventcb block.
void expect_ended_by_the_server(const std::string &trace) {
    EXPECT_TRUE(trace.ends_with(read_end + deadline_end)) << trace.substr(0, 2000);
    EXPECT_EQ(testsup::count(trace, "conn_eventcb"), 2u) << trace.substr(0, 2000);
}

// Where the connections of the time rules' tests start: 0.7 s past a whole second of
// the clock, so that a rule counted from that whole second would show.
constexpr int64_t past_a_second = 700;

// What a client that takes a quarter of an answer of `size` bytes every `every_ms`
// milliseconds may have taken `ms` milliseconds after its request: after the fourth,
// the whole answer and its end.
size_t quarters(int64_t ms, int64_t every_ms, size_t size) {
    return std::min(static_cast<size_t>(ms / every_ms), size_t{4}) * (size / 4 + 1);
}

// While another's trace block holds the lines made between its slices (trace_claim),
// an answer waits in its connection, reading nothing, until its own lines and its
// report have gone to their descriptors; then it is sent.
TEST_F(connection, AnswerWaitsForItsTraceLinesHeldBehindABlock) {
    write("a.txt", "alpha\n");
    struct Row {
        const char *what;
        std::string request, answer, report;
    } rows[] = {
        {"a file", "GET /a.txt HTTP/1.1\r\n\r\n", ok(plain, "alpha\n"), ""},
        {"a 404", "GET /gone HTTP/1.1\r\n\r\n",
         head(404, "File Not Found", "text/html; charset=utf-8", 0),
         "open file err:: No such file or directory\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LogFile out, err;
        ASSERT_GE(out.fd(), 0);
        ASSERT_GE(err.fd(), 0);
        SocketConn s;
        trace_open(s.base(), out.fd(), err.fd());
        ASSERT_TRUE(trace_claim());
        trace_claim_slice(false); // between two slices of the block
        s.send(row.request);
        bool eof = false;
        EXPECT_EQ(s.read_client(&eof, 20), "") << "the answer went before its trace";
        EXPECT_FALSE(eof);
        trace_unclaim();
        EXPECT_EQ(s.read_client(&eof, 20), row.answer);
        EXPECT_TRUE(eof);
        trace_flush();
        EXPECT_NE(out.text().find("end call conn_readcb"), std::string::npos);
        EXPECT_EQ(err.text(), row.report);
        trace_close();
    }
}

// A head that comes a byte per read rests after its first few reads, exactly as long as
// the intake says on the rules' clock: what comes meanwhile waits in the socket and
// is read whole once the pause is over. A connection that rests when the server ends
// is freed silently, as in every other phase.
TEST_F(connection, HeadInTinyPiecesRestsOnTheRulesClock) {
    write("a.txt", "alpha\n");
    const std::string first = "GET /a.tx";
    ASSERT_GT(first.size(), size_t{quick_reads});
    auto rest_after_pieces = [&](SocketConn &s, TestClock &clock) {
        for (char c : first) {
            clock.advance(int64_t{rest_max_ms} * 1'000'000);
            s.send(std::string(1, c));
            s.run(3);
        }
    };
    const int64_t rest_ms = rest_after(static_cast<uint8_t>(first.size()));
    ASSERT_GT(rest_ms, 0);
    {
        LogFile out;
        ASSERT_GE(out.fd(), 0);
        TestClock clock;
        SocketConn s;
        trace_open(s.base(), out.fd(), out.fd());
        rest_after_pieces(s, clock);
        s.send("t HTTP/1.1\r\n\r\n");
        bool eof = false;
        EXPECT_EQ(s.read_client(&eof, 20), "") << "read before its pause was over";
        clock.advance((rest_ms - 1) * 1'000'000);
        EXPECT_EQ(s.read_client(&eof, 20), "") << "read before its pause was over";
        clock.advance(1'000'000);
        EXPECT_EQ(s.read_client(&eof, 20), ok(plain, "alpha\n"));
        EXPECT_TRUE(eof);
        trace_close();
        EXPECT_EQ(testsup::count(out.text(), "begin call conn_readcb"), first.size() + 1);
    }
    {
        LogFile out;
        ASSERT_GE(out.fd(), 0);
        TestClock clock;
        SocketConn s;
        trace_open(s.base(), out.fd(), out.fd());
        rest_after_pieces(s, clock);
        trace_flush();
        const std::string before = out.text();
        conn_free_all(s.base());
        EXPECT_TRUE(s.freed());
        trace_flush();
        EXPECT_EQ(out.text(), before) << "the end was traced";
        trace_close();
    }
}

// A connection that makes no request that is answered is ended a minute after it
// started, not a moment before, however it spent the minute: neither its first bytes
// nor any after them move the deadline. Each read is traced as it came, the end with
// the banners alone, and the client gets nothing but the end.
TEST_F(connection, NoRequestAnsweredWithinAMinuteEndsTheConnection) {
    write("a.txt", "alpha\n");
    auto read = [](const std::string &bytes, const std::string &fields = "") {
        return read_begin + "buf[" + bytes + "]\n" + fields + read_end;
    };
    const std::string junk = read("x\r\n", "method[x\\x0d\\x0a], path[], protocol[]\n");
    struct Row {
        const char *what;
        std::vector<std::string> sends; // one every seven seconds, from the 15th on
        std::string reads;              // their trace, before the end's
    } rows[] = {
        {"silent", {}, ""},
        {"lines that never make a request", std::vector<std::string>(6, "x\r\n"),
         junk + junk + junk + junk + junk + junk},
        {"a head that never ends",
         {"GET /a.txt HTTP/1.1\r\n", "Host: h\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n"},
         read("GET /a.txt HTTP/1.1\r\n") + read("Host: h\r\n") + read("A: 1\r\n") +
             read("B: 2\r\n") + read("C: 3\r\n") + read("D: 4\r\n")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TestClock clock(past_a_second); // the connection starts at its 0
        const std::string trace = traced([&](SocketConn &s) {
            for (size_t i = 0; i < row.sends.size(); i++) {
                clock.at(15'000 + 7'000 * static_cast<int64_t>(i));
                s.send(row.sends[i]);
                s.run(2);
            }
            clock.at(59'999);
            s.run(2);
            EXPECT_FALSE(s.freed()) << "ended before its minute";
            clock.at(60'000);
            s.round();
            EXPECT_TRUE(s.freed()) << "not ended at its minute";
            bool eof = false;
            EXPECT_EQ(s.read_client(&eof, 5), "");
            EXPECT_TRUE(eof);
        });
        EXPECT_EQ(trace, row.reads + deadline_end);
    }
}

// An answer of which the client reads nothing for a minute is dropped, not a moment
// before: the client gets what the socket held and the end, far from the whole
// answer, and the end is traced with the banners alone. An answer that keeps moving is
// never cut, however long it takes: read a quarter at a time 25 seconds apart, it
// comes whole, and the client is let go five seconds after it.
TEST_F(connection, AnswerUnreadForAMinuteIsDroppedOneThatMovesIsNot) {
    const std::string big = pattern(4 << 20); // far more than a socket pair holds
    write("big.bin", big);
    const std::string whole = ok(plain, big);
    struct Row {
        const char *what;
        int64_t every; // milliseconds between the client's quarters; 0: it reads none
        int64_t ended; // when the connection ends, after the request
    } rows[] = {
        {"unread", 0, 60'000},
        {"read a quarter at a time", 25'000, 105'000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TestClock clock(past_a_second);
        const std::string trace = traced([&](SocketConn &s) {
            s.send("GET /big.bin HTTP/1.1\r\n\r\n");
            std::string got;
            bool eof = false;
            ASSERT_TRUE(s.fill());
            for (int64_t t = row.every; row.every > 0 && !eof; t += row.every) {
                clock.at(t);
                eof = s.take(quarters(t, row.every, whole.size()), &got);
                ASSERT_TRUE(eof || s.fill());
            }
            clock.at(row.ended - 1);
            s.run(2);
            EXPECT_FALSE(s.freed()) << "ended before its time";
            clock.at(row.ended);
            s.round();
            EXPECT_TRUE(s.freed()) << "not ended at its time";
            got += s.read_client(&eof, 5);
            EXPECT_TRUE(eof);
            if (row.every > 0) {
                EXPECT_TRUE(got == whole) << got.size() << " bytes of " << whole.size();
            } else {
                EXPECT_GT(got.size(), 0u);
                EXPECT_LT(got.size(), whole.size() / 2);
            }
        });
        expect_ended_by_the_server(trace);
    }
}

// A client that keeps its side open after its answer is let go five seconds after the
// answer has gone, not a moment before, whatever it sends meanwhile and however long
// the answer took: the end is traced with the banners alone, and what the client sends
// then fails.
TEST_F(connection, ClientThatStaysAfterItsAnswerIsLetGoFiveSecondsAfterIt) {
    write("a.txt", "alpha\n");
    const std::string big = pattern(4 << 20); // far more than a socket pair holds
    write("big.bin", big);
    struct Row {
        const char *what;
        std::string target, answer;
        int64_t read_every; // milliseconds between the client's quarters; 0: it reads at once
        bool pokes;         // the client sends a byte every second after its answer
    } rows[] = {
        {"silent after its answer", "/a.txt", ok(plain, "alpha\n"), 0, false},
        {"sending all the time after its answer", "/a.txt", ok(plain, "alpha\n"), 0, true},
        {"after an answer that took eight seconds", "/big.bin", ok(plain, big), 2'000, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TestClock clock(past_a_second);
        const std::string trace = traced([&](SocketConn &s) {
            s.send("GET " + row.target + " HTTP/1.1\r\n\r\n");
            std::string got;
            bool eof = false;
            if (row.read_every == 0)
                eof = s.take(row.answer.size() + 1, &got);
            for (int64_t t = 0; row.read_every > 0 && !eof; t += row.read_every) {
                clock.at(t);
                eof = s.take(quarters(t, row.read_every, row.answer.size()), &got);
                ASSERT_TRUE(eof || s.fill());
            }
            ASSERT_TRUE(eof) << "no end after the answer";
            EXPECT_TRUE(got == row.answer) << got.size() << " bytes of " << row.answer.size();
            const int64_t answered = clock.ms(); // when the client had the answer and its end
            EXPECT_EQ(answered, row.read_every * 4);
            for (int64_t t : {1'000, 2'000, 3'000, 4'000, 4'999}) {
                clock.at(answered + t);
                if (row.pokes)
                    s.send("x");
                s.run(2);
                EXPECT_FALSE(s.freed()) << "let go " << t << " ms after its answer";
            }
            clock.at(answered + 5'000);
            s.round();
            EXPECT_TRUE(s.freed()) << "not let go five seconds after its answer";
            EXPECT_EQ(::send(s.client(), "x", 1, MSG_NOSIGNAL), -1);
        });
        expect_ended_by_the_server(trace);
    }
}

// A new connection's socket is read once from the loop's next round, and watched
// only when nothing has come by then: its request or its end is served the same way
// whether it came before that round or long after.
TEST_F(connection, NewClientsRequestOrEndIsSeenHoweverLateItComes) {
    write("a.txt", "alpha\n");
    const std::string answer = ok(plain, "alpha\n");
    struct Row {
        const char *what;
        bool request; // or the client's end with nothing sent
        int rounds;   // loop rounds before it comes
    } rows[] = {
        {"a request before the first round", true, 0},
        {"a request after rounds", true, 10},
        {"an end before the first round", false, 0},
        {"an end after rounds", false, 10},
    };
    std::string answered; // the trace of the first request, which the second repeats
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string trace = traced([&](SocketConn &s) {
            s.run(row.rounds);
            EXPECT_FALSE(s.freed());
            if (row.request) {
                bool eof = false;
                EXPECT_EQ(s.exchange("GET /a.txt HTTP/1.1\r\n\r\n", &eof), answer);
                EXPECT_TRUE(eof);
            }
            s.close_client();
            EXPECT_TRUE(s.run_until_freed()) << "not freed at its end";
        });
        if (!row.request) {
            EXPECT_EQ(trace, peer_end);
        } else if (answered.empty()) {
            answered = trace;
            EXPECT_TRUE(trace.ends_with(read_end + peer_end)) << trace;
            EXPECT_EQ(testsup::count(trace, "conn_readcb"), 2u) << trace;
        } else {
            EXPECT_EQ(trace, answered);
        }
    }
}

// After an answer that went whole at once, the socket is read once from the loop's
// next round, and watched only when the client's end has not come by then: however
// late the end comes, and whatever the client sends before it, it is traced as the
// peer's end and the connection is freed at once, long before the five seconds it
// may stay.
TEST_F(connection, ClientsEndAfterItsAnswerIsSeenHoweverLateItComes) {
    write("a.txt", "alpha\n");
    const std::string answer = ok(plain, "alpha\n");
    struct Row {
        const char *what;
        std::string sent; // by the client after its answer
        int rounds;       // loop rounds between the answer and the client's end
    } rows[] = {
        {"before the next round", "", 0},
        {"after the next rounds", "", 10},
        {"with bytes, before the next round", "GET /a.txt HTTP/1.1\r\n\r\n", 0},
        {"after bytes and rounds", "x", 10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string trace = traced([&](SocketConn &s) {
            s.send("GET /a.txt HTTP/1.1\r\n\r\n");
            event_base_loop(s.base(), EVLOOP_ONCE); // the request, answered at once
            char buf[256];
            ASSERT_EQ(recv(s.client(), buf, sizeof buf, MSG_DONTWAIT),
                      static_cast<ssize_t>(answer.size()));
            EXPECT_EQ(std::string(buf, answer.size()), answer);
            if (!row.sent.empty())
                s.send(row.sent);
            s.run(row.rounds);
            EXPECT_FALSE(s.freed()) << "freed before the client's end";
            s.close_client();
            EXPECT_TRUE(s.run_until_freed()) << "not freed at the client's end";
        });
        EXPECT_TRUE(trace.ends_with(read_end + peer_end)) << trace;
        EXPECT_EQ(testsup::count(trace, "conn_eventcb"), 2u) << trace;
    }
}

} // namespace
