// End-to-end tests of pagewell: the real binary on a free loopback port, serving a
// fixture folder, talked to with raw sockets and with curl, Python and Node. The
// trace on standard output reaches its file by the end of each loop round, and is
// mostly read whole once the server has been stopped with SIGINT; standard error at
// any time. Each test waits for the state it needs, read off the server: its loop
// asleep, its sockets' states and queues, its trace.
#include "net.h"
#include "proc.h"
#include "server.h"
#include "tmpdir.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsup;

namespace {

const std::string bin = PAGEWELL_BIN;

std::string head(const char *status, const char *type, size_t len) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type:" + type +
           "\r\nContent-Length:" + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

const std::string not_found_page = "<html><body>nothing here</body></html>\n";
const std::string not_found =
    head("404 File Not Found", "text/html; charset=utf-8", not_found_page.size()) + not_found_page;

const std::string hello_answer = head("200 OK", "text/plain; charset=utf-8", 13) + "hello, world\n";

// A served folder with a few typed files, a subfolder and the 404 page.
struct Site {
    TempDir dir;
    std::string big; // large enough to be still queued when the client acts

    Site() {
        dir.write("hello.txt", "hello, world\n");
        dir.write("index.html", "<p>index</p>\n");
        dir.write("404.html", not_found_page);
        dir.write("sub/inner.css", "p{}\n");
        big.resize(24 << 20);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        dir.write("big.bin", big);
    }
};

std::string get(uint16_t port, const std::string &target, bool *timed_out = nullptr) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n", 30s, timed_out);
}

// The tick of the coarse monotonic clock, on which the event loop counts its time-outs:
// one may end up to a tick before the same span on the precise clock has passed since
// what started it.
std::chrono::nanoseconds loop_tick() {
    timespec res{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
}

// --- Start-up --------------------------------------------------------------------

struct StartCase {
    const char *name;
    std::vector<std::string> args; // after the program name; "DIR" is the fixture
    int status;
    std::string out, err;
};

TEST(Startup, FailuresReportAndExit) {
    TempDir dir;
    std::string file = dir.write("plain", "x");
    std::string missing = dir / "missing";
    const StartCase cases[] = {
        {"no arguments", {}, 255, "./pagewell port path\n", ""},
        {"port only", {"8080"}, 255, "./pagewell port path\n", ""},
        {"missing folder",
         {"0", missing},
         255,
         "dir is not exists: " + missing + "\n",
         "chdir err:: No such file or directory\n"},
        {"regular file",
         {"0", file},
         255,
         "dir is not exists: " + file + "\n",
         "chdir err:: Not a directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(Startup, PortInUseGivesListenerFailure) {
    Site site;
    Server first(bin, site.dir.path());
    ASSERT_TRUE(first.ready);
    RunResult r = run({bin, std::to_string(first.port), site.dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Could not create a listener!\n");
    first.stop();
}

TEST(Startup, PortIsCutToSixteenBitsAndExtraArgumentsIgnored) {
    Site site;
    // 70000 is 4464 once cut to 16 bits.
    if (!wait_bound(4464, 0ms)) {
        Process p({{bin, "70000", site.dir.path(), "extra", "args"}, "", false, false});
        ASSERT_TRUE(wait_bound(4464));
        EXPECT_EQ(get(4464, "/hello.txt"), hello_answer);
        ASSERT_TRUE(wait_idle(p.pid()));
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(5s), std::optional<int>(0));
    }
}

// SIGINT ends the server a second later, not before (measured from the signal, on
// the loop's clock), and it serves meanwhile: requests made after a second SIGINT,
// until it has gone, are answered whole, each one it took traced before its "done".
TEST(Startup, SigintLeavesAfterOneSecondServingMeanwhile) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string caught = "Caught an interrupt signal; exiting cleanly in one seconds.\n";
    const auto t0 = std::chrono::steady_clock::now();
    s.proc.signal(SIGINT);
    // A second one within the second changes nothing; sent once the first has been
    // handled, it is not merged with it.
    ASSERT_TRUE(s.traced(caught));
    s.proc.signal(SIGINT);
    size_t served = 0;
    for (;;) {
        const int fd = connect_to(s.port, "127.0.0.1", 0ms);
        if (fd < 0)
            break; // no longer listening
        std::string got;
        try {
            send_all(fd, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n");
            got = read_to_eof(fd, 30s);
        } catch (const std::runtime_error &) {
        }
        close(fd);
        if (got != hello_answer)
            break; // the server went before it read the request
        served++;
    }
    auto st = s.proc.wait(30s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(st, std::optional<int>(0));
    EXPECT_GE(took, 1s - loop_tick());
    EXPECT_GT(served, 0u) << "nothing was served after SIGINT";
    std::string out = s.proc.out();
    EXPECT_EQ(out.find(caught), 0u);
    EXPECT_EQ(count(out, caught), 2u);
    EXPECT_EQ(count(out, "method[GET], path[/hello.txt]"), served)
        << "a request was taken and not answered";
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out.substr(out.size() - 5), "done\n");
}

// Started with standard descriptors closed (a careless daemoniser), the server has
// them on /dev/null before it opens anything, so that none of its own descriptors
// takes their numbers: the trace of a request holding the byte 0x02 is never read
// back by the event loop as SIGINT, and the server keeps serving.
TEST(Startup, ClosedStandardDescriptorsAreFilledWithDevNull) {
    Site site;
    struct Case {
        const char *redirects;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"<&- >&-", {0, 1}},
        {">&-", {1}},
        {"<&- >&- 2>&-", {0, 1, 2}},
    };
    struct Started {
        uint16_t port;
        std::unique_ptr<Process> proc;
        int lingering = -1;
    };
    std::vector<Started> servers;
    for (const Case &c : cases) {
        uint16_t port = free_port();
        const std::string script = std::string("exec \"$0\" \"$@\" ") + c.redirects;
        Process::Options o;
        o.argv = {"/bin/sh", "-c", script, bin, std::to_string(port), site.dir.path()};
        servers.push_back({port, std::make_unique<Process>(o), -1});
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].redirects);
        ASSERT_TRUE(wait_bound(servers[i].port));
        for (int fd : cases[i].closed) {
            const std::string link =
                "/proc/" + std::to_string(servers[i].proc->pid()) + "/fd/" + std::to_string(fd);
            std::error_code ec;
            EXPECT_EQ(std::filesystem::read_symlink(link, ec), "/dev/null") << fd;
        }
        // The client stays after its answer, which the server allows for five seconds.
        servers[i].lingering = connect_to(servers[i].port);
        ASSERT_GE(servers[i].lingering, 0);
        send_all(servers[i].lingering, "GET /hello.txt?\002 HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(read_to_eof(servers[i].lingering, 30s), hello_answer);
    }
    // A signal read from the trace would end the server a second after that request,
    // before it lets go of its lingering client.
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].redirects);
        EXPECT_TRUE(wait_until([&] {
            const auto peer = peer_socket(servers[i].lingering);
            return !peer || peer->inode == 0;
        }));
        close(servers[i].lingering);
        ASSERT_TRUE(wait_idle(servers[i].proc->pid())) << "the server has ended";
        EXPECT_EQ(get(servers[i].port, "/hello.txt"), hello_answer);
        servers[i].proc->signal(SIGINT);
    }
    for (Started &s : servers)
        EXPECT_EQ(s.proc->wait(5s), std::optional<int>(0));
}

// --- The trace -------------------------------------------------------------------

TEST(Trace, OneWholeRequestInOrder) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string request = "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(http_exchange(s.port, request), hello_answer);
    std::string out = s.stop();

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("fd is ([0-9]+)\n")));
    const std::string expected = "******************** begin call-------listener_cb\n"
                                 "fd is " +
                                 m[1].str() +
                                 "\n"
                                 "******************** end call-------listener_cb\n"
                                 "******************** begin call conn_readcb.........\n"
                                 "buf[" +
                                 request +
                                 "]\n"
                                 "method[GET], path[/hello.txt], protocol[HTTP/1.1]\n"
                                 "***** http Request Resource Path =  /hello.txt, pf = "
                                 "hello.txt\n"
                                 "******************** end call conn_readcb.........\n"
                                 "******************** begin call conn_eventcb.........\n"
                                 "Connection closed.\n"
                                 "******************** end call conn_eventcb.........\n"
                                 "Caught an interrupt signal; exiting cleanly in one "
                                 "seconds.\n"
                                 "done\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(s.proc.err(), "");
}

// A connection's first read, its end or its failure before any byte, traced as every
// later read is: one chunk of at most 4096 bytes, the rest read by the next call, and
// the request split and answered once its head has come.
TEST(Trace, FirstReadEndOrFailureOfAConnection) {
    const std::string header = "GET /hello.txt HTTP/1.1\r\nX: " + std::string(5000, 'a');
    const std::string first = header.substr(0, 4096);
    struct Case {
        const char *what;
        std::string send;
        bool reset;
        std::string answer;
        std::string trace;
    };
    const Case cases[] = {
        {"closed without a word", "", false, "",
         "******************** begin call conn_eventcb.........\n"
         "Connection closed.\n"
         "******************** end call conn_eventcb.........\n"},
        {"reset without a word", "", true, "",
         "******************** begin call conn_eventcb.........\n"
         "Got an error on the connection: Connection reset by peer\n"
         "******************** end call conn_eventcb.........\n"},
        {"a request longer than one read", header + "\r\n\r\n", false, hello_answer,
         "******************** begin call conn_readcb.........\n"
         "buf[" +
             first +
             "]\n"
             "******************** end call conn_readcb.........\n"
             "******************** begin call conn_readcb.........\n"
             "buf[" +
             header.substr(4096) +
             "\r\n\r\n]\n"
             "method[GET], path[/hello.txt], protocol[HTTP/1.1]\n"
             "***** http Request Resource Path =  /hello.txt, pf = hello.txt\n"
             "******************** end call conn_readcb.........\n"
             "******************** begin call conn_eventcb.........\n"
             "Connection closed.\n"
             "******************** end call conn_eventcb.........\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        Server s(bin, site.dir.path());
        ASSERT_TRUE(s.ready);
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        if (!c.send.empty()) {
            send_all(fd, c.send);
            EXPECT_EQ(read_to_eof(fd, 5s), c.answer);
        }
        if (c.reset) {
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(fd);
        std::string out = s.stop();
        const std::string opened = "******************** end call-------listener_cb\n";
        const std::string closing = "Caught an interrupt signal";
        size_t from = out.find(opened), to = out.find(closing);
        ASSERT_NE(from, std::string::npos) << out;
        ASSERT_NE(to, std::string::npos) << out;
        from += opened.size();
        EXPECT_EQ(out.substr(from, to - from), c.trace);
    }
}

// Sends `pieces` on a fresh connection, each once the server has read the one before,
// so that each is read on its own, ending the client's side after the last when
// `half_close`; returns what came back up to the server's end.
std::string send_pieces(uint16_t port, const std::vector<std::string> &pieces,
                        bool half_close = false) {
    int fd = connect_to(port);
    if (fd < 0)
        return "no connection";
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0 && !wait_taken(fd)) {
            close(fd);
            return "piece " + std::to_string(i - 1) + " was not read";
        }
        send_all(fd, pieces[i]);
    }
    if (half_close)
        shutdown(fd, SHUT_WR);
    bool timed_out = false;
    std::string got = read_to_eof(fd, 30s, &timed_out);
    close(fd);
    return timed_out ? got + "(no end within 30 s)" : got;
}

// A request that came in pieces: each read is traced as it came, the split fields
// once the request is taken; at the client's end, an empty read takes what is there.
TEST(Trace, RequestInPiecesTracesEachReadThenItsFields) {
    const std::string banners = "******************** end call conn_readcb.........\n"
                                "******************** begin call conn_readcb.........\n";
    const std::string answered = "method[GET], path[/hello.txt], protocol[HTTP/1.1]\n"
                                 "***** http Request Resource Path =  /hello.txt, pf = hello.txt\n"
                                 "******************** end call conn_readcb.........\n"
                                 "******************** begin call conn_eventcb.........\n"
                                 "Connection closed.\n";
    struct Case {
        std::vector<std::string> pieces;
        bool half_close;
        std::string trace;
    } cases[] = {
        {{"GET /hel", "lo.txt HTTP/1.1\r\n\r\n"},
         false,
         "buf[GET /hel]\n" + banners + "buf[lo.txt HTTP/1.1\r\n\r\n]\n" + answered},
        {{"GET /hello.txt HTTP/1.1"},
         true,
         "buf[GET /hello.txt HTTP/1.1]\n" + banners + "buf[]\n" + answered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pieces[0]);
        Site site;
        Server s(bin, site.dir.path());
        ASSERT_TRUE(s.ready);
        EXPECT_EQ(send_pieces(s.port, c.pieces, c.half_close), hello_answer);
        const std::string out = s.stop();
        const std::string begin = "******************** begin call conn_readcb.........\n";
        const size_t from = out.find(begin);
        ASSERT_NE(from, std::string::npos) << out;
        EXPECT_EQ(out.substr(from + begin.size(), c.trace.size()), c.trace);
    }
}

TEST(Trace, ListingTracesEveryEntryPath) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    std::string answer = get(s.port, "/sub/");
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u);
    std::string out = s.stop();
    EXPECT_NE(out.find("***** http Request Resource Path =  /sub/, pf = sub/\n"
                       "############# path = sub/.\n"
                       "############# path = sub/..\n"
                       "############# path = sub/inner.css\n"
                       "################# Dir Read OK !!!!!!!!!!!!!!\n"
                       "******************** end call conn_readcb.........\n"),
              std::string::npos)
        << out;
}

TEST(Trace, MissingResourceReportsOnStandardError) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/nope.html"), not_found);
    EXPECT_EQ(s.proc.err(), "open file err:: No such file or directory\n");
    s.stop();
}

// --- Answers on the wire ---------------------------------------------------------

TEST(Answers, ExactBytesUpToEndOfFile) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    struct Case {
        std::string target, expected;
    } cases[] = {
        {"/hello.txt", hello_answer},
        {"/sub/inner.css", head("200 OK", "text/css", 4) + "p{}\n"},
        {"xindex.html", head("200 OK", "text/html; charset=utf-8", 13) + "<p>index</p>\n"},
        {"/nope", not_found},
        {"x", not_found},
        {"//etc/passwd", not_found},
        {"/../hello.txt", not_found},
        {"/%2e%2e/hello.txt", not_found},
        {"/..%2fhello.txt", not_found},
        {"/sub/..%2f..%2fhello.txt", not_found},
        {"/hello.txt%00.html", hello_answer},
    };
    for (const auto &c : cases) {
        bool timed_out = true;
        EXPECT_EQ(get(s.port, c.target, &timed_out), c.expected) << c.target;
        EXPECT_FALSE(timed_out) << c.target << ": no end of file after the answer";
    }
    s.stop();
}

TEST(Answers, PathsLeavingTheFolderAreRefusedWithoutALookup) {
    TempDir outer;
    outer.write("secret.txt", "outside\n");
    outer.write("www/404.html", not_found_page);
    Server s(bin, outer / "www");
    ASSERT_TRUE(s.ready);
    for (const char *target :
         {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2E%2E%2Fsecret.txt",
          "//tmp", "/%2ftmp", "/x/../../secret.txt", "/%2e%2e/", "/..%2f", "//", "/%2e%2e",
          "/%2e%2e%2f%2e%2e%2fetc/passwd", "/./../secret.txt", "/.%2e/secret.txt",
          "/x/%2e%2e%2f%2e%2e%2fsecret.txt", "///secret.txt"})
        EXPECT_EQ(get(s.port, target), not_found) << target;
    // A lookup that failed would have been reported; none was made.
    EXPECT_EQ(s.proc.err(), "");
    // A decoded NUL ends the path where it stands, here at the served folder itself.
    const std::string root = get(s.port, "/");
    ASSERT_EQ(root.rfind("HTTP/1.1 200 OK", 0), 0u);
    for (const char *target : {"/%00", "/%00/../secret.txt", "/%00%2e%2e/secret.txt"})
        EXPECT_EQ(get(s.port, target), root) << target;
    s.stop();
}

TEST(Answers, ListingCarriesItsTrueLength) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    for (const char *target : {"/", "/.", "/./", "/sub/"}) {
        std::string answer = get(s.port, target);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(answer, m, std::regex("Content-Length:([0-9]+)\r\n")))
            << target;
        size_t body = answer.size() - (answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(std::stoul(m[1].str()), body) << target;
        EXPECT_EQ(answer.substr(answer.size() - 22), "</table></body></html>") << target;
    }
    s.stop();
}

TEST(Answers, LongResourcePathStillListsTheFolder) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    std::string dots;
    for (int i = 0; i < 1900; i++)
        dots += "./";
    std::string answer = get(s.port, "/" + dots + "sub/");
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_NE(answer.find("<title>" + dots + "sub/</title>"), std::string::npos);
    EXPECT_NE(answer.find("<a href=\"inner.css\">inner.css</a></td><td>"), std::string::npos);
    s.stop();
}

TEST(Answers, MissingNotFoundPageGivesEmptyBody) {
    TempDir dir;
    dir.write("a.txt", "a");
    Server s(bin, dir.path());
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/b.txt"), head("404 File Not Found", "text/html; charset=utf-8", 0));
    s.stop();
}

TEST(Answers, UnreadableFileIsNotFound) {
    Site site;
    std::string secret = site.dir.write("secret.txt", "top secret\n");
    chmod(secret.c_str(), 0);
    Server s(bin, site.dir.path(), /*drop_root=*/true);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/secret.txt"), not_found);
    EXPECT_EQ(s.proc.err(), "open file err:: Permission denied\n");
    s.stop();
}

TEST(Answers, FolderThatCanBeSearchedButNotReadListsNothing) {
    Site site;
    site.dir.write("locked/inside.txt", "x");
    chmod((site.dir / "locked").c_str(), 0111);
    Server s(bin, site.dir.path(), /*drop_root=*/true);
    ASSERT_TRUE(s.ready);
    const std::string page = "<html><head><meta charset=\"utf-8\"><title>locked/</title></head>"
                             "<body><h1>当前目录：locked/</h1><table></table></body></html>";
    EXPECT_EQ(get(s.port, "/locked/"),
              head("200 OK", "text/html; charset=utf-8", page.size()) + page);
    // Its entries can still be reached by name.
    EXPECT_EQ(get(s.port, "/locked/inside.txt"),
              head("200 OK", "text/plain; charset=utf-8", 1) + "x");
    s.stop();
}

// A folder that can be read but not searched: every entry gets the short row and its
// trace line, since no entry's status can be read.
TEST(Answers, FolderThatCanBeReadButNotSearchedGetsShortRows) {
    Site site;
    site.dir.write("readonly/inside.txt", "x");
    chmod((site.dir / "readonly").c_str(), 0444);
    Server s(bin, site.dir.path(), /*drop_root=*/true);
    ASSERT_TRUE(s.ready);
    const std::string page =
        "<html><head><meta charset=\"utf-8\"><title>readonly/</title></head>"
        "<body><h1>当前目录：readonly/</h1><table>"
        "<tr><td><a href=\".\">.</a></td></tr>\n<tr><td><a href=\"..\">..</a></td></tr>\n"
        "<tr><td><a href=\"inside.txt\">inside.txt</a></td></tr>\n</table></body></html>";
    EXPECT_EQ(get(s.port, "/readonly/"),
              head("200 OK", "text/html; charset=utf-8", page.size()) + page);
    const std::string trace = s.stop();
    EXPECT_NE(trace.find("############# path = readonly/.\n"
                         "############# path = readonly/..\n"
                         "############# path = readonly/inside.txt\n"
                         "################# Dir Read OK !!!!!!!!!!!!!!\n"),
              std::string::npos)
        << trace;
    chmod((site.dir / "readonly").c_str(), 0755);
}

TEST(Answers, NamedPipeDoesNotHangTheServer) {
    Site site;
    ASSERT_EQ(mkfifo((site.dir / "pipe").c_str(), 0644), 0);
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    bool timed_out = true;
    EXPECT_EQ(get(s.port, "/pipe", &timed_out), not_found);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    s.stop();
}

// --- Reading a request -----------------------------------------------------------

// However a request is cut into sends, it is answered as it would be whole; its head
// is read whole when it is on its way, and only its whole lines count.
TEST(Reading, RequestsInPiecesAndLongHeadsAreAnsweredAsWhole) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    auto part = [&](size_t first, size_t last) {
        std::string h = head("206 Partial Content", "text/plain; charset=utf-8", last - first + 1);
        h.insert(h.find("Connection: close"), "Content-Range: bytes " + std::to_string(first) +
                                                  "-" + std::to_string(last) + "/" +
                                                  std::to_string(site.big.size()) + "\r\n");
        return h + site.big.substr(first, last - first + 1);
    };
    const std::string request = "GET /hello.txt HTTP/1.1\r\nHost: t\r\nUser-Agent: raw\r\n\r\n";
    for (size_t cut = 1; cut < request.size(); cut++)
        EXPECT_EQ(send_pieces(s.port, {request.substr(0, cut), request.substr(cut)}), hello_answer)
            << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : request)
        bytes.emplace_back(1, c);
    EXPECT_EQ(send_pieces(s.port, bytes), hello_answer) << "a byte at a time";

    const std::string big = "GET /big.bin HTTP/1.1\r\nHost: t\r\n";
    // Header lines that put the next line's start at byte `at` of the head.
    auto filler = [&](size_t at) { return "X: " + std::string(at - big.size() - 5, 'x') + "\r\n"; };
    struct Row {
        const char *what;
        std::vector<std::string> pieces;
        bool half_close;
        std::string answer;
    } rows[] = {
        {"a Range line cut across sends",
         {big + "Range: bytes=0-1", "99\r\n\r\n"},
         false,
         part(0, 199)},
        {"a Range line cut by the read of 4096 bytes",
         {big + filler(4090) + "Range: bytes=100-1999\r\n\r\n"},
         false,
         part(100, 1999)},
        {"a 5 KiB head with Range last",
         {big + "Cookie: c=" + std::string(5000, 'c') + "\r\nRange: bytes=0-9\r\n\r\n"},
         false,
         part(0, 9)},
        {"empty lines first", {"\r\n\r\n", "GET /hello.txt HTTP/1.1\r\n\r\n"}, false, hello_answer},
        {"the end after an unended request line", {"GET /hello.txt HTTP/1.1"}, true, hello_answer},
    };
    for (const Row &row : rows)
        EXPECT_EQ(send_pieces(s.port, row.pieces, row.half_close), row.answer) << row.what;

    // curl with a cookie longer than one read, and a range.
    RunResult r = run({"/usr/bin/env", "curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w",
                       "%{http_code} %{size_download}", "-H", "Cookie: c=" + std::string(4100, 'a'),
                       "-H", "Range: bytes=0-9", s.url("big.bin")});
    EXPECT_EQ(r.out, "206 10") << r.err;
    s.stop();
}

// A request line with a protocol is answered once the empty line that ends its head
// has come, however the head was cut and however long each piece waited: a Range line
// that comes last, as browsers send it, is honoured. Each piece goes in a write of its
// own once the server has read the one before, so that each is a read of its own.
TEST(Reading, HeadIsReadToItsEmptyLineHoweverItWasCut) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    std::string part = head("206 Partial Content", "text/plain; charset=utf-8", 10);
    part.insert(part.find("Connection: close"), "Content-Range: bytes 0-9/13\r\n");
    part += "hello, wor";
    const std::string line = "GET /hello.txt HTTP/1.1\r\n", host = "Host: t\r\n",
                      cookie = "Cookie: c=" + std::string(1400, 'c') + "\r\n",
                      range = "Range: bytes=0-9\r\n";
    const std::string rest = host + cookie + range + "\r\n";
    std::vector<std::string> bytes;
    for (char c : line + range + "\r\n")
        bytes.emplace_back(1, c);
    struct Row {
        const char *what;
        std::vector<std::string> pieces;
    } rows[] = {
        {"after the request line", {line, rest}},
        {"after a header line", {line + host + cookie, range + "\r\n"}},
        {"before the empty line", {line + host + cookie + range, "\r\n"}},
        {"inside a header line", {line + host + "Cookie: c=cc", rest.substr(host.size() + 12)}},
        {"inside the Range line", {line + host + cookie + "Range: by", "tes=0-9\r\n\r\n"}},
        {"between the CR and the LF of a line", {line + "Host: t\r", rest.substr(8)}},
        {"between the CR and the LF of the empty line",
         {line + host + cookie + range + "\r", "\n"}},
        {"a line at a time, as typed", {line, host, cookie, range, "\r\n"}},
        {"a byte per write", bytes},
    };
    for (const Row &row : rows)
        EXPECT_EQ(send_pieces(s.port, row.pieces), part) << row.what;
    s.stop();
}

// A full read whose request line has ended, followed at once by a second request: the
// first request is split from the start of its head and answered (one answer per
// connection), and the trace says so, however the 4096 bytes of the read fell.
TEST(Reading, FullReadThenASecondRequestIsTracedAndAnsweredAsTheFirst) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string index = head("200 OK", "text/html; charset=utf-8", 13) + "<p>index</p>\n";
    const std::string line = "GET /index.html HTTP/1.1\r\n";
    // Header lines after the request line, `n` bytes in all.
    auto padding = [](size_t n) {
        std::string lines;
        while (n - lines.size() > 100)
            lines += "X-Pad: " + std::string(80, 'p') + "\r\n";
        return lines + "Y: " + std::string(n - lines.size() - 5, 'q') + "\r\n";
    };
    const std::string second = "GET /hello.txt HTTP/1.1\r\n\r\n";
    const std::string rows[] = {
        // The first head is the read, its empty line included.
        line + padding(4096 - line.size() - 2) + "\r\n" + second,
        // The read ends with a header line, or inside one.
        line + padding(4096 - line.size()) + "Z: z\r\n\r\n" + second,
        line + padding(4100 - line.size()) + "\r\n" + second,
        // The read is the request line, and the second request follows it.
        "GET /index.html?" + std::string(4096 - 27, 'q') + " HTTP/1.1\r\n" + second,
    };
    for (const std::string &request : rows)
        EXPECT_EQ(http_exchange(s.port, request), index) << request.size() << " bytes";
    const std::string out = s.stop();
    EXPECT_EQ(count(out, "method["), std::size(rows));
    EXPECT_EQ(count(out, "method[GET], path[/index.html"), std::size(rows)) << out.substr(0, 3000);
}

// Without /proc a file cannot be opened through the descriptor of its lookup; it is
// opened by its name again and served, as long as the name still holds that file.
TEST(Answers, FilesAndFoldersAreServedWithoutProc) {
    // A mount namespace of its own, whose /proc is made private before a tmpfs covers
    // it, so that nothing reaches the test's own namespace. The root's propagation is
    // left as it is: in a chroot the root is no mount point, and cannot be changed.
    const std::vector<std::string> hide_proc = {
        "/usr/bin/unshare",
        "-m",
        "--propagation",
        "unchanged",
        "/bin/sh",
        "-c",
        "mount --make-private /proc && mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    std::vector<std::string> probe = hide_proc;
    probe.push_back("/bin/true");
    if (geteuid() != 0 || run(probe).status != 0)
        GTEST_SKIP() << "needs root and unshare to hide /proc from the server";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers read their options and look for leaks through /proc";
#endif
    Site site;
    ASSERT_EQ(mkfifo((site.dir / "pipe").c_str(), 0644), 0);
    Server s(bin, site.dir.path(), false, hide_proc);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    EXPECT_EQ(get(s.port, "/pipe"), not_found);
    const std::string listing = get(s.port, "/sub/");
    EXPECT_EQ(listing.find("HTTP/1.1 200 OK\r\n"), 0u) << listing;
    EXPECT_NE(listing.find("<a href=\"inner.css\">inner.css</a></td><td>"), std::string::npos)
        << listing;
    s.stop();
}

// --- Connection life -------------------------------------------------------------

// HEAD gets GET's header block and its trace lines, any other method 501 at once; a
// request from which no method can be split is not answered, and the next request on
// its connection is.
TEST(Connection, EveryMethodIsAnsweredAtOnceTextWithoutOneIsNot) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string unimplemented = head("501 Not Implemented", "text/html", 0);
    const std::string hello_head = head("200 OK", "text/plain; charset=utf-8", 13);
    struct Case {
        const char *method;
        std::string answer;
    } cases[] = {{"HEAD", hello_head},   {"head", hello_head},      {"POST", unimplemented},
                 {"PUT", unimplemented}, {"DELETE", unimplemented}, {"FROB", unimplemented}};
    for (const Case &c : cases) {
        bool timed_out = true;
        EXPECT_EQ(http_exchange(s.port, std::string(c.method) + " /hello.txt HTTP/1.1\r\n\r\n", 5s,
                                &timed_out),
                  c.answer)
            << c.method;
        EXPECT_FALSE(timed_out) << c.method;
    }
    for (const char *text : {" GET /hello.txt HTTP/1.1\r\n\r\n", "x\r\n"}) {
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        send_all(fd, text);
        // Read and handled, the text has brought neither an answer nor an end.
        ASSERT_TRUE(wait_taken(fd)) << text;
        ASSERT_TRUE(s.idle()) << text;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << text << ": the server answered or closed";
        send_all(fd, "get /hello.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(read_to_eof(fd, 5s), hello_answer) << text;
        close(fd);
    }
    std::string out = s.stop();
    const std::string resolved = "***** http Request Resource Path =  /hello.txt, pf = hello.txt\n"
                                 "******************** end call conn_readcb.........\n";
    EXPECT_NE(out.find("method[HEAD], path[/hello.txt], protocol[HTTP/1.1]\n" + resolved),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("method[POST], path[/hello.txt], protocol[HTTP/1.1]\n"
                       "******************** end call conn_readcb.........\n"),
              std::string::npos)
        << out;
}

TEST(Connection, BytesAfterTheAnswerAreDiscarded) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    // Two requests in one segment: only the first is answered.
    send_all(fd, "GET /hello.txt HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_eof(fd, 5s), hello_answer);
    // The sending side is shut, but the server still reads (and drops) what comes.
    send_all(fd, "GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(wait_taken(fd));
    close(fd);
    std::string out = s.stop();
    EXPECT_EQ(count(out, "begin call conn_readcb"), 1u) << out;
    EXPECT_EQ(count(out, "Connection closed.\n"), 1u) << out;
}

TEST(Connection, HalfClosedClientGetsItsWholeAnswer) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
    shutdown(fd, SHUT_WR);
    // The server has the end of file, and has handled it, while most of the answer is
    // still to be sent.
    ASSERT_TRUE(wait_until([&] {
        const auto peer = peer_socket(fd);
        return !peer || peer->state != 1; // no longer established: the end has come
    }));
    ASSERT_TRUE(s.idle());
    std::string got = read_to_eof(fd, 30s);
    close(fd);
    std::string expect_head =
        head("200 OK", "text/plain; charset=utf-8", site.big.size()); // ".bin" is not typed
    ASSERT_EQ(got.size(), expect_head.size() + site.big.size());
    EXPECT_EQ(got.substr(0, expect_head.size()), expect_head);
    EXPECT_TRUE(got.compare(expect_head.size(), std::string::npos, site.big) == 0);
    std::string out = s.stop();
    EXPECT_EQ(count(out, "Connection closed.\n"), 1u);
}

TEST(Connection, ResetMidDownloadCostsOnlyThatConnection) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    for (int i = 0; i < 3; i++) {
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
        EXPECT_EQ(read_n(fd, 1000, 5s).size(), 1000u);
        linger hard{1, 0}; // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    }
    // Still running once it has handled the resets.
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    std::string out = s.stop();
    EXPECT_EQ(count(out, "Got an error on the connection: "), 3u) << out.substr(0, 3000);
    EXPECT_EQ(count(out, "begin call conn_eventcb"), 4u);
}

// Each kind of answer is exact on a connection that follows any other kind: what the
// server keeps of an ended connection for later ones (its buffers, their marks and
// time-outs) carries nothing of the answer before, be it a listing or a long body sent
// as the socket takes it, a request that came in pieces, or a refusal.
TEST(Connection, EveryKindOfAnswerIsExactAfterEveryOther) {
    TempDir dir;
    dir.write("hello.txt", "hello, world\n");
    dir.write("404.html", not_found_page);
    std::string body(3 << 20, '\0'); // streamed a piece at a time
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    dir.write("long.bin", body);
    for (int i = 0; i < 1500; i++) // a listing of several batches
        dir.write("many/entry-with-a-long-name-" + std::to_string(i) + ".txt", "x");
    Server s(bin, dir.path());
    ASSERT_TRUE(s.ready);

    struct Kind {
        const char *name;
        std::vector<std::string> pieces; // each sent once the one before has been read
        std::string answer;              // empty: the answer of its first exchange
    };
    const std::string hello_head = head("200 OK", "text/plain; charset=utf-8", 13);
    std::vector<Kind> kinds = {
        {"small file", {"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"}, hello_answer},
        {"request in pieces", {"GET /hello.txt HTTP/1.1\r\nHo", "st: t\r\n", "\r\n"}, hello_answer},
        {"head", {"HEAD /hello.txt HTTP/1.1\r\n\r\n"}, hello_head},
        {"range",
         {"GET /hello.txt HTTP/1.1\r\nRange: bytes=7-11\r\n\r\n"},
         "HTTP/1.1 206 Partial Content\r\nContent-Type:text/plain; charset=utf-8\r\n"
         "Content-Length:5\r\nContent-Range: bytes 7-11/13\r\nConnection: close\r\n\r\nworld"},
        {"missing", {"GET /nothing HTTP/1.1\r\n\r\n"}, not_found},
        {"long body",
         {"GET /long.bin HTTP/1.1\r\n\r\n"},
         head("200 OK", "text/plain; charset=utf-8", body.size()) + body},
        {"listing", {"GET /many/ HTTP/1.1\r\n\r\n"}, ""},
        {"not implemented", {"DELETE /hello.txt HTTP/1.1\r\n\r\n"}, ""},
    };
    // Every ordered pair of kinds, one after the other.
    size_t exchanges = 0;
    for (size_t pass = 0; pass < kinds.size() * kinds.size(); pass++) {
        for (size_t k : {pass / kinds.size(), pass % kinds.size()}) {
            Kind &kind = kinds[k];
            SCOPED_TRACE(kind.name);
            int fd = connect_to(s.port);
            ASSERT_GE(fd, 0);
            for (size_t i = 0; i < kind.pieces.size(); i++) {
                ASSERT_TRUE(i == 0 || wait_taken(fd)) << "piece " << i - 1 << " was not read";
                send_all(fd, kind.pieces[i]);
            }
            const std::string got = read_to_eof(fd, 30s);
            close(fd);
            exchanges++;
            if (kind.answer.empty()) {
                ASSERT_TRUE(got.starts_with("HTTP/1.1 ")) << got.substr(0, 200);
                kind.answer = got;
            }
            ASSERT_EQ(got.size(), kind.answer.size());
            ASSERT_TRUE(got == kind.answer) << got.substr(0, 300);
        }
    }
    const std::string out = s.stop();
    EXPECT_EQ(count(out, "Connection closed.\n"), exchanges);
    EXPECT_EQ(count(out, "Got an error"), 0u);
}

// --- Pressure: slow, vanishing and too many clients --------------------------------

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits until the server ends the connection (end of file or an error), reading and
// dropping what arrives, and sending `poke` every `every` if it is not empty. Returns
// the seconds since `t0` at which it ended, or -1 if it was still open at `limit`.
double seconds_until_dropped(int fd, Clock::time_point t0, std::chrono::seconds limit,
                             const std::string &poke = "", std::chrono::milliseconds every = 5s) {
    auto next_poke = Clock::now() + every;
    char buf[65536];
    while (Clock::now() < t0 + limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return seconds_since(t0);
        }
        if (!poke.empty() && Clock::now() >= next_poke) {
            if (send(fd, poke.data(), poke.size(), MSG_NOSIGNAL) < 0)
                return seconds_since(t0);
            next_poke += every;
        }
    }
    return -1;
}

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A client whose socket takes `window` bytes at most, so that an answer it does not
// read stays with the server.
int small_receiver(uint16_t port, int window = 16384) {
    int fd = connect_to(port);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    return fd;
}

// Makes the folder `folder` with `count` empty files, named `prefix`, a number and
// `suffix`.
void make_empty_files(const std::string &folder, int count, const std::string &prefix,
                      const std::string &suffix = "") {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < count; i++) {
        const std::string name = folder + "/" + prefix + std::to_string(i) + suffix;
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
}

// What has come on `fd` so far, read without waiting for more.
std::string read_ready(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// True once the server has closed its end of the connection `fd`.
bool server_let_go(int fd) {
    const auto peer = peer_socket(fd);
    return !peer || peer->inode == 0;
}

// The connection's limits on the real clock (the connection's unit tests show each
// exactly, on a shortened second): a client that sends nothing is dropped a minute
// after it connected, an answer that its client reads none of a minute after it
// stood still, and a client that stays after its answer about five seconds after it,
// though it sends a byte every 300 ms (after which a byte sent is answered with a
// reset, which the next send reports). Each is timed from what the client did, and
// waited for up to half a minute past its limit. Every end is traced, those that the
// server made with the banners alone.
TEST(Pressure, SilentStalledAndLingeringClientsAreDroppedOnTheRealClock) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const auto t0 = Clock::now();
    double silent = 0, stalled = -1, lingering = -1;
    size_t stalled_got = 0;
    std::thread silent_client([&] {
        int fd = connect_to(s.port);
        silent = seconds_until_dropped(fd, t0, 90s);
        close(fd);
    });
    std::thread stalled_client([&] {
        int fd = small_receiver(s.port);
        const auto asked = Clock::now();
        send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
        // Its answer stands still from soon after the request: the server ends it by
        // closing its socket, which then still holds what the client did not take.
        if (wait_until(
                [&] {
                    const auto peer = peer_socket(fd);
                    return !peer || peer->state != 1; // no longer established
                },
                90s))
            stalled = seconds_since(asked);
        // What the kernel holds by then: far less than the answer.
        stalled_got = read_ready(fd).size();
        close(fd);
    });
    int fd = connect_to(s.port);
    const auto asked = Clock::now();
    send_all(fd, "GET /hello.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_eof(fd, 30s), hello_answer);
    while (lingering < 0 && Clock::now() < asked + 35s) {
        std::this_thread::sleep_for(300ms); // the client's pace
        if (send(fd, "x", 1, MSG_NOSIGNAL) < 0)
            lingering = seconds_since(asked);
    }
    close(fd);
    silent_client.join();
    stalled_client.join();

    EXPECT_GT(silent, 58);
    EXPECT_GE(stalled, 60 - std::chrono::duration<double>(loop_tick()).count());
    EXPECT_GT(stalled_got, 0u);
    EXPECT_LT(stalled_got, site.big.size() / 2);
    EXPECT_GT(lingering, 4);
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    const std::string out = s.stop();
    EXPECT_EQ(count(out, "begin call-------listener_cb"), 4u);
    EXPECT_EQ(count(out, "begin call conn_eventcb"), 4u);
    EXPECT_EQ(count(out, "Connection closed.\n"), 1u) << "only the last client ends its side";
}

TEST(Pressure, DescriptorLimitIsRaisedToTheHardLimit) {
    Site site;
    Server s(bin, site.dir.path(), false, {"/usr/bin/prlimit", "--nofile=64:1024"});
    ASSERT_TRUE(s.ready);
    std::ifstream in("/proc/" + std::to_string(s.proc.pid()) + "/limits");
    std::string line;
    while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
    }
    EXPECT_NE(line.find("1024                 1024"), std::string::npos) << line;
    s.stop();
}

// A burst of connections larger than the library's default listen queue (128) is
// held by the kernel while the server is busy, instead of being dropped and left to
// the clients' retransmission a second later; each is answered once it goes on.
TEST(Pressure, BurstOfConnectionsWaitsInTheListenQueue) {
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    const int n = std::min(600, somaxconn - 8);
    if (n <= 200)
        GTEST_SKIP() << "the system's listen queue is only " << somaxconn << " deep";
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    // Stopped, the server accepts nothing: every connection waits in the queue.
    ASSERT_EQ(kill(s.proc.pid(), SIGSTOP), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> fds;
    for (int i = 0; i < n; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        fds.push_back({fd, POLLOUT, 0});
    }
    // Where the queue has room the handshakes complete, and the queue holds them all;
    // past its depth they are dropped, and go on being dropped while the server is
    // stopped, however often the clients try again.
    EXPECT_TRUE(wait_until([&] {
        const auto listener = listening_socket(s.port);
        return listener && listener->receive_queue == static_cast<size_t>(n);
    })) << listening_socket(s.port).value_or(TcpSocket{}).receive_queue
        << " connections in the queue";
    poll(fds.data(), fds.size(), 0);
    int connected = 0;
    for (pollfd &p : fds) {
        int err = -1;
        socklen_t len = sizeof err;
        connected += (p.revents & POLLOUT) &&
                     getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    EXPECT_EQ(connected, n);
    ASSERT_EQ(kill(s.proc.pid(), SIGCONT), 0);
    int answered = 0;
    for (pollfd &p : fds) {
        const int flags = fcntl(p.fd, F_GETFL);
        fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
        send_all(p.fd, "GET /hello.txt HTTP/1.1\r\n\r\n");
    }
    for (pollfd &p : fds) {
        bool timed_out = true;
        answered += read_to_eof(p.fd, 30s, &timed_out) == hello_answer && !timed_out;
        close(p.fd);
    }
    EXPECT_EQ(answered, n);
    s.stop();
}

TEST(Pressure, OutOfDescriptorsPausesAcceptingAndSaysSoOnce) {
    Site site;
    Server s(bin, site.dir.path(), false, {"/usr/bin/prlimit", "--nofile=24:24"});
    ASSERT_TRUE(s.ready);
    std::vector<int> held;
    for (int i = 0; i < 40; i++)
        held.push_back(connect_to(s.port));
    const std::string full = "accept error: Too many open files";
    ASSERT_TRUE(wait_until([&] { return count(s.proc.err(), full) > 0; })) << s.proc.err();

    // At the limit the loop rests instead of failing accept over and over: it sleeps
    // in its wait, with connections left in the listening queue. A loop that tried
    // again at once would never be found asleep.
    EXPECT_TRUE(s.idle());
    const auto listener = listening_socket(s.port);
    ASSERT_TRUE(listener);
    EXPECT_GT(listener->receive_queue, 0u);

    // The connections it holds are still served (with no descriptor left for the
    // file, the answer is the 404).
    send_all(held[0], "GET /hello.txt HTTP/1.1\r\n\r\n");
    bool timed_out = true;
    EXPECT_EQ(read_to_eof(held[0], 30s, &timed_out).rfind("HTTP/1.1 ", 0), 0u);
    EXPECT_FALSE(timed_out);

    // Once they go, the waiting connections come in and new ones are answered.
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(wait_until([&] {
        const auto listener = listening_socket(s.port);
        return listener && listener->receive_queue == 0;
    }));
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    std::string err = s.proc.err();
    EXPECT_EQ(count(err, full), 1u) << err;
    s.stop();
}

struct VanishCase {
    const char *name;
    std::string sent;
    bool reset;
};

TEST(Pressure, VanishingClientsCostOnlyTheirConnection) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    // Small files that have been served, the 404 page among them, keep their
    // descriptors: serve them before counting.
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    EXPECT_EQ(get(s.port, "/big").find("HTTP/1.1 404 File Not Found\r\n"), 0u);
    ASSERT_TRUE(s.idle());
    size_t baseline = open_descriptors(s.proc.pid());
    const VanishCase cases[] = {
        {"closes right after its request", "GET /big.bin HTTP/1.1\r\n\r\n", false},
        {"resets right after its request", "GET /big.bin HTTP/1.1\r\n\r\n", true},
        {"closes in the middle of its request", "GET /big", false},
        {"closes after a listing request", "GET /sub/ HTTP/1.1\r\n\r\n", false},
        {"closes without a word", "", false},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 5; i++) {
            int fd = connect_to(s.port);
            send_all(fd, c.sent);
            if (c.reset) {
                linger hard{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            close(fd);
        }
        // Still running once it has handled the clients' ends.
        ASSERT_TRUE(s.idle()) << c.name;
        EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer) << c.name;
        // Every connection and every file it was sending has been let go, once the
        // server has seen the last client's end.
        ASSERT_TRUE(s.idle()) << c.name;
        EXPECT_EQ(open_descriptors(s.proc.pid()), baseline) << c.name;
    }
    s.stop();
}

// Resident memory of a process in KiB.
size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// A file that shrinks while it is being sent ends its answers short: each client gets
// an end soon after, whatever it sent meanwhile, and the server lets go of every
// connection and file and of the memory they took.
TEST(Pressure, FileTruncatedWhileSentReleasesItsConnections) {
    Site site;
    const std::string shrinking = site.dir.write("shrinking.bin", std::string(64 << 20, 's'));
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(get(s.port, "/hello.txt"), hello_answer);
    EXPECT_EQ(get(s.port, "/none").find("HTTP/1.1 404 File Not Found\r\n"), 0u);
    ASSERT_TRUE(s.idle());
    const size_t fds = open_descriptors(s.proc.pid());
    const size_t rss = resident_kib(s.proc.pid());

    std::vector<int> clients;
    for (int i = 0; i < 5; i++) {
        clients.push_back(connect_to(s.port));
        send_all(clients.back(), "GET /shrinking.bin HTTP/1.1\r\n\r\n");
        EXPECT_EQ(read_n(clients.back(), 1 << 20, 30s).size(), 1u << 20) << "client " << i;
    }
    ASSERT_EQ(truncate(shrinking.c_str(), 2 << 20), 0);
    // Bytes a client sends while its answer is under way are not kept.
    const std::string junk(1 << 20, 'j');
    for (int fd : clients)
        for (int i = 0;
             i < 20 && send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0; i++)
            ;
    for (size_t i = 0; i < clients.size(); i++) {
        bool timed_out = false;
        const std::string rest = read_to_eof(clients[i], 30s, &timed_out);
        EXPECT_FALSE(timed_out) << "client " << i << " got no end after the truncation";
        EXPECT_LT(rest.size() + (1 << 20), size_t{64 << 20}) << "client " << i;
        close(clients[i]);
    }
    // Measured once the server has seen the clients go.
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(open_descriptors(s.proc.pid()), fds) << "connections or files still held";
    EXPECT_LT(resident_kib(s.proc.pid()), rss + 4096) << "the server kept what was sent";
    s.stop();
}

// Asks for the listing `request` on new clients (made by `client`) one at a time, each
// once the listing before it sends its page (handed to `sending`), until one waits in
// line for room: the listings before it hold the budget. The server is idle before a
// listing is looked at, so that none is being prepared: one that is not sending
// waits for room, not for its turn. Returns the client that waits, or -1 if none did
// among the first `most`.
int fill_budget(Server &s, const std::string &request, const std::function<int()> &client,
                const std::function<void(int)> &sending, int most = 64) {
    for (int i = 0; i < most; i++) {
        const int fd = client();
        if (fd < 0)
            return -1;
        send_all(fd, request);
        const auto peer = wait_taken(fd) && s.idle() ? peer_socket(fd) : std::optional<TcpSocket>();
        if (!peer || peer->state != 1) { // not read, the server busy, or the end
            close(fd);
            return -1;
        }
        if (peer->send_queue == 0)
            return fd;
        sending(fd);
    }
    return -1;
}

// Clients that read nothing of one unchanged folder's listing share one table: 100 of
// them cost the server a few KiB each, none is ended, a client that then reads its
// page slowly gets it whole, and a small listing is served meanwhile.
TEST(Pressure, UnreadListingsOfOneFolderShareItsTable) {
    Site site;
    ASSERT_NO_FATAL_FAILURE(make_empty_files(site.dir / "big", 40000, "entry-", ".txt"));
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    // Only a folder whose times lie settled back can be told unchanged.
    struct stat sb;
    ASSERT_EQ(stat((site.dir / "big").c_str(), &sb), 0);
    const time_t changed = std::max(sb.st_mtim.tv_sec, sb.st_ctim.tv_sec);
    ASSERT_TRUE(wait_until([&] { return time(nullptr) - 2 > changed; }));
    const std::string request = "GET /big/ HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string whole = http_exchange(s.port, request, 30s);
    ASSERT_EQ(whole.substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_GT(whole.size(), 2u << 20);
    ASSERT_TRUE(s.idle());
    [[maybe_unused]] const size_t rss = resident_kib(s.proc.pid());

    std::vector<int> unread;
    for (int i = 0; i < 100; i++) {
        unread.push_back(small_receiver(s.port, 4096));
        send_all(unread.back(), request);
    }
    for (int fd : unread)
        ASSERT_TRUE(wait_taken(fd));
    ASSERT_TRUE(s.idle());
#if !defined(__SANITIZE_ADDRESS__) // whose quarantine keeps what the server freed
    EXPECT_LT(resident_kib(s.proc.pid()), rss + 100 * 24)
        << "unread listings hold more than their pieces";
#endif
    EXPECT_EQ(get(s.port, "/sub/").substr(0, 15), "HTTP/1.1 200 OK");

    // One more reads: a piece at a time, each once the server has sent what its
    // socket takes and waits.
    const int reader = small_receiver(s.port, 256 << 10);
    send_all(reader, request);
    std::string slow_page;
    for (std::string piece = "-"; !piece.empty() && s.idle(); slow_page += piece)
        piece = read_n(reader, 16 << 10, 30s);
    close(reader);
    EXPECT_TRUE(slow_page == whole) << slow_page.size() << " bytes of " << whole.size();
    size_t ended = 0;
    for (int fd : unread)
        ended += server_let_go(fd);
    EXPECT_EQ(ended, 0u) << "unread listings were ended";
    for (int fd : unread)
        close(fd);
    s.stop();
    EXPECT_EQ(s.proc.err().find(" listings were ended"), std::string::npos) << s.proc.err();
}

// Listings whose clients keep reading, however slowly, are never ended: a listing of a
// folder that changes (a table for each listing) that finds the budget held by them
// waits in line, and 10 s after its request gets 503 with Retry-After, counted at
// exit.
TEST(Pressure, ListingThatWaitsInVainGets503WithRetryAfter) {
    Site site;
    ASSERT_NO_FATAL_FAILURE(make_empty_files(site.dir / "big", 100000, "entry-", ".txt"));
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string request = "GET /big/ HTTP/1.1\r\nHost: t\r\n\r\n";
    // Clients that read their pages slowly but all the time, each from when its
    // listing sends, hold the budget.
    std::mutex m;
    std::vector<int> reading;
    std::atomic<bool> done{false};
    std::thread readers([&] {
        std::vector<char> buf(32 << 10);
        while (!done) {
            {
                std::lock_guard<std::mutex> lock(m);
                for (int fd : reading)
                    recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(250ms); // the clients' pace
        }
    });
    auto asked = Clock::now();
    // The folder changes before each request, so that each listing has a table of
    // its own.
    const std::string folder = site.dir / "big";
    const int waiting = fill_budget(
        s, request,
        [&] {
            if (utimensat(AT_FDCWD, folder.c_str(), nullptr, 0) != 0)
                return -1;
            asked = Clock::now();
            return small_receiver(s.port, 64 << 10);
        },
        [&](int fd) {
            std::lock_guard<std::mutex> lock(m);
            reading.push_back(fd);
        });
    const std::string answer = waiting >= 0 ? read_to_eof(waiting, 30s) : "";
    const auto waited = Clock::now() - asked;
    done = true;
    readers.join();
    ASSERT_GE(waiting, 0) << "no listing waited after " << reading.size();
    close(waiting);
    EXPECT_EQ(answer.substr(0, 300),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type:text/html\r\n"
              "Content-Length:0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n");
    EXPECT_GE(waited, 10s);
    for (int fd : reading)
        close(fd);
    s.stop();
    EXPECT_NE(s.proc.err().find(" listings were answered 503: they waited 10 s for room\n"),
              std::string::npos)
        << s.proc.err();
}

// A large folder's listing, GET or HEAD, is prepared a slice at a time: a small file
// asked for just after it is answered before the listing's head comes, and the
// listing's trace is still one block, its entry lines in order between its request
// and its end banner, with no other callback's lines among them.
TEST(Pressure, LargeListingsLetOthersByAndKeepTheirTraceWhole) {
    Site site;
    constexpr int entries = 150000;
    ASSERT_NO_FATAL_FAILURE(make_empty_files(site.dir / "huge", entries, "e"));
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    for (const char *method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const int big = connect_to(s.port);
        const int small = connect_to(s.port);
        ASSERT_GE(big, 0);
        ASSERT_GE(small, 0);
        send_all(big, std::string(method) + " /huge/ HTTP/1.1\r\nHost: t\r\n\r\n");
        send_all(small, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(read_to_eof(small, 10s), hello_answer);
        // The listing has not answered yet: its socket holds nothing.
        pollfd p{big, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the listing was answered before the small file";
        const std::string listing = read_to_eof(big, 30s);
        EXPECT_EQ(listing.substr(0, 15), "HTTP/1.1 200 OK");
        close(big);
        close(small);
    }
    const std::string trace = s.stop();
    for (const char *method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const std::string request = std::string("buf[") + method + " /huge/ HTTP/1.1";
        const size_t at = trace.find(request);
        ASSERT_NE(at, std::string::npos);
        const std::string begin = "******************** begin call conn_readcb.........\n";
        ASSERT_GE(at, begin.size());
        EXPECT_EQ(trace.compare(at - begin.size(), begin.size(), begin), 0);
        const std::string done = "################# Dir Read OK !!!!!!!!!!!!!!\n"
                                 "******************** end call conn_readcb.........\n";
        const size_t end = trace.find(done, at);
        ASSERT_NE(end, std::string::npos);
        const std::string block = trace.substr(at, end - at);
        EXPECT_EQ(block.find("******************** "), std::string::npos)
            << "another callback's lines within the listing's block";
        EXPECT_EQ(count(block, "############# path = huge/"), size_t{entries + 2});
        EXPECT_LT(block.find("############# path = huge/e0\n"),
                  block.find("############# path = huge/e1\n"));
    }
}

// --- Real clients ----------------------------------------------------------------

struct ClientCase {
    const char *name;
    std::vector<std::string> argv; // the URL is appended; prints the body, then "status\n"
};

// Each reads a file, a listing and a missing file (the 404 page), and must return
// within its deadline: the answers close and carry their true length.
TEST(Clients, CurlPythonAndNodeReadAndReturn) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const ClientCase clients[] = {
        {"curl",
         {"/usr/bin/env", "curl", "-s", "--noproxy", "*", "-w", "%{http_code}\\n", "-o", "-"}},
        {"http.client",
         {"/usr/bin/env", "python3", "-c",
          "import sys, http.client, urllib.parse as u\n"
          "p = u.urlsplit(sys.argv[1])\n"
          "c = http.client.HTTPConnection(p.hostname, p.port, timeout=10)\n"
          "c.request('GET', p.path)\n"
          "r = c.getresponse()\n"
          "body = r.read()\n"
          "sys.stdout.buffer.write(body + b'%d\\n' % r.status)\n"}},
        {"urllib",
         {"/usr/bin/env", "python3", "-c",
          "import sys, urllib.request as q, urllib.error\n"
          "opener = q.build_opener(q.ProxyHandler({}))\n"
          "try:\n"
          "    r = opener.open(sys.argv[1], timeout=10)\n"
          "except urllib.error.HTTPError as e:\n"
          "    r = e\n"
          "body = r.read()\n"
          "sys.stdout.buffer.write(body + b'%d\\n' % r.getcode())\n"}},
        {"node",
         {"/usr/bin/env", "node", "-e",
          "fetch(process.argv[1]).then(async r => {"
          " process.stdout.write(Buffer.from(await r.arrayBuffer()));"
          " process.stdout.write(r.status + '\\n'); })"
          ".catch(e => { console.error(e); process.exit(1); })"}},
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port);
    for (const auto &c : clients) {
        for (const std::string path : {"/hello.txt", "/sub/", "/missing.txt"}) {
            auto argv = c.argv;
            argv.push_back(base + path);
            RunResult r = run(argv, "", "", 10s);
            ASSERT_EQ(r.status, 0) << c.name << " " << path << ": " << r.err;
            if (path == "/hello.txt") {
                EXPECT_EQ(r.out, "hello, world\n200\n") << c.name;
            } else if (path == "/missing.txt") {
                EXPECT_EQ(r.out, not_found_page + "404\n") << c.name;
            } else {
                EXPECT_NE(r.out.find("<a href=\"inner.css\">inner.css</a>"), std::string::npos)
                    << c.name << ": " << r.out;
                EXPECT_TRUE(r.out.ends_with("</table></body></html>200\n"))
                    << c.name << ": " << r.out;
            }
        }
    }
    s.stop();
}

} // namespace
