// The client program end to end: the real binary against a scripted server on port 6666 of a
// loopback address of its own per test (127.0.66.x), so that tests can run side by side.
// Standard output is a file here, so the buffered status lines come out at exit, after the
// replies that went straight to descriptor 1. A client may end before it has read all of its
// input, even before the test writes it: this process ignores SIGPIPE, so that such a write
// fails instead of ending the test (the client starts with the signal's default all the same).
#include "peer.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace clienttest;
using namespace std::chrono_literals;

const std::string client = CLIENT_BIN;
const std::string connect_ok = "------------connect ok----------------\n";
const std::string closed = "the other side has been closed.\n";

// How long a test waits for a client's end or a state at most: only a hang takes so long.
constexpr auto ceiling = 30s;

const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// A run of the client with `args` (and the server `peer` watching it, if given): all of
// `input`, then the end of its standard input. The client may have ended before it reads the
// input, or before the write; whichever came first, the run is the same.
struct ClientRun {
    std::optional<int> status; // nullopt: still running at the ceiling
    std::string out, err;
};
ClientRun run_client(const std::vector<std::string> &args, const std::string &input,
                     PeerServer *peer = nullptr) {
    EXPECT_TRUE(sigpipe_ignored);
    std::vector<std::string> argv{client};
    argv.insert(argv.end(), args.begin(), args.end());
    testsup::Process p({argv, "", true});
    if (peer != nullptr)
        peer->watch(p.pid());
    for (size_t off = 0; off < input.size();) {
        const ssize_t n = write(p.stdin_fd(), input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            EXPECT_EQ(errno, EPIPE) << "writing the client's input";
            break;
        }
        off += static_cast<size_t>(n);
    }
    p.close_stdin();
    ClientRun r;
    r.status = p.wait(ceiling);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// Answers each chunk with the chunk in capitals, so that replies differ from what was sent.
Answer shout(const std::string &chunk) {
    std::string up = chunk;
    for (char &c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {Answer::Reply, up};
}

// Shouts back, but does `then` on the chunk `at`.
Script shout_but(const std::string &at, Answer::Kind then) {
    return [at, then](const std::string &chunk) {
        return chunk == at ? Answer{then, ""} : shout(chunk);
    };
}

struct ExchangeCase {
    const char *name;
    std::string input; // all of standard input, then its end
    Script script;
    std::vector<std::string> sent; // the chunks the server receives, one per read
    std::string out;
    int status;
    std::string err;
};

const std::string long_line = std::string(100, 'a') + std::string(100, 'b') + "\n";
const std::string line79 = std::string(79, 'q');

// clang-format off
const ExchangeCase exchange_cases[] = {
    {"two_lines", "hello\nworld\n", shout, {"hello\n", "world\n"},
     "HELLO\nWORLD\n" + connect_ok, 0, ""},
    {"long_line_in_79_byte_pieces", long_line, shout,
     {long_line.substr(0, 79), long_line.substr(79, 79), long_line.substr(158)},
     shout(long_line).bytes + connect_ok, 0, ""},
    {"79_bytes_then_line_feed_alone", line79 + "\n", shout, {line79, "\n"},
     std::string(79, 'Q') + "\n" + connect_ok, 0, ""},
    {"empty_line", "\n", shout, {"\n"},
     "\n" + connect_ok, 0, ""},
    {"last_line_without_line_feed", "abc\nxyz", shout, {"abc\n", "xyz"},
     "ABC\nXYZ" + connect_ok, 0, ""},
    {"nul_cuts_the_line", std::string("ab\0cd\nef\n", 9), shout, {"ab", "ef\n"},
     "ABEF\n" + connect_ok, 0, ""},
    {"no_input", "", shout, {},
     connect_ok, 0, ""},
    {"server_closes", "one\ntwo\nthree\n", shout_but("two\n", Answer::Close), {"one\n", "two\n"},
     "ONE\n" + connect_ok + closed, 0, ""},
    {"read_fails", "one\ntwo\nthree\n", shout_but("two\n", Answer::Reset), {"one\n", "two\n"},
     "ONE\n" + connect_ok, 255, "read error: Connection reset by peer\n"},
};
// clang-format on

class ClientExchange : public testing::TestWithParam<size_t> {};

TEST_P(ClientExchange, SendsChunksAndShowsReplies) {
    const ExchangeCase &c = exchange_cases[GetParam()];
    const std::string addr = "127.0.66." + std::to_string(10 + GetParam());
    PeerServer server(addr, c.script);
    ClientRun r = run_client({addr}, c.input, &server);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(server.chunks(), c.sent);
    EXPECT_FALSE(server.overlapped()) << "sent a chunk before the reply to the last one";
}

INSTANTIATE_TEST_SUITE_P(Client, ClientExchange,
                         testing::Range(size_t{0}, std::size(exchange_cases)),
                         [](const auto &info) {
                             return std::string(exchange_cases[info.param].name);
                         });

// Strict alternation, step by step: one read of at most 80 bytes per chunk, no next chunk while
// the reply is outstanding, bytes sent unasked shown only after a later chunk. Each step is
// looked at once the client sleeps in a read again, when it can do nothing more until it is
// given more.
TEST(Client, OneReadPerChunkAndNothingUnasked) {
    const std::string addr = "127.0.66.2";
    PeerServer server(addr, [](const std::string &) { return Answer{Answer::Silent, ""}; });
    testsup::Process p({{client, addr}, "", true});
    server.watch(p.pid());
    // Whether the client waits for its next line: then it has shown all it shows of the reply.
    auto waits_for_line = [&] {
        return testsup::wait_until([&] { return reading_fd(p.pid()) == 0; }, ceiling);
    };

    // A reply of 100 bytes to one line: the client shows the first 80 only.
    p.write_stdin("one\n");
    ASSERT_TRUE(server.wait_chunks(1));
    const std::string reply(100, 'R');
    server.send(reply);
    ASSERT_TRUE(waits_for_line());
    EXPECT_EQ(p.out(), reply.substr(0, 80));

    // The next line brings the rest.
    p.write_stdin("two\n");
    ASSERT_TRUE(server.wait_chunks(2));
    ASSERT_TRUE(waits_for_line());
    EXPECT_EQ(p.out(), reply);

    // A line left unanswered blocks the client, asleep in the read of its reply: the line after
    // it stays unsent.
    p.write_stdin("three\nfour\n");
    ASSERT_TRUE(server.wait_chunks(3));
    EXPECT_TRUE(testsup::wait_until([&] { return reading_fd(p.pid()) > 0; }));
    EXPECT_EQ(server.chunks().size(), 3u);
    EXPECT_FALSE(server.overlapped());
    EXPECT_TRUE(p.running());

    // The answer releases it; the server's end of file after the next line ends the run.
    server.send("late\n");
    ASSERT_TRUE(server.wait_chunks(4));
    EXPECT_EQ(server.chunks().back(), "four\n");
    server.close_connection();
    ASSERT_EQ(p.wait(ceiling), 0);
    EXPECT_EQ(p.out(), reply + "late\n" + connect_ok + closed);
    EXPECT_EQ(p.err(), "");
    EXPECT_FALSE(server.overlapped());
}

struct EarlyCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

// 127.0.66.250 is a loopback address on which no test listens.
const EarlyCase early_cases[] = {
    {"no_argument", {}, 1, "Enter: ./client server_IP\n", ""},
    {"two_arguments", {"127.0.66.250", "extra"}, 1, "Enter: ./client server_IP\n", ""},
    {"nothing_listening", {"127.0.66.250"}, 255, "", "connect error: Connection refused\n"},
};

void PrintTo(const EarlyCase &c, std::ostream *os) {
    *os << c.name;
}

class ClientEarlyEnd : public testing::TestWithParam<EarlyCase> {};

TEST_P(ClientEarlyEnd, StatusAndMessages) {
    const EarlyCase &c = GetParam();
    ClientRun r = run_client(c.args, "hello\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientEarlyEnd, testing::ValuesIn(early_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
