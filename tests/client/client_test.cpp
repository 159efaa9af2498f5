// The client program end to end: the real binary against a scripted server on port 6666 of a
// loopback address of its own per test (127.0.66.x), so that tests can run side by side.
// Standard output is a file here, so the buffered status lines come out at exit, after the
// replies that went straight to descriptor 1.
#include "peer.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace clienttest;
using namespace std::chrono_literals;

const std::string client = CLIENT_BIN;
const std::string connect_ok = "------------connect ok----------------\n";
const std::string closed = "the other side has been closed.\n";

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
    auto r = testsup::run({client, addr}, c.input, "", 10s);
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
// the reply is outstanding, bytes sent unasked shown only after a later chunk. The pauses only
// give a faulty client time to show itself; a correct one passes whatever the timing.
TEST(Client, OneReadPerChunkAndNothingUnasked) {
    const std::string addr = "127.0.66.2";
    PeerServer server(addr, [](const std::string &) { return Answer{Answer::Silent, ""}; });
    testsup::Process p({{client, addr}, "", true});
    auto shown = [&](size_t n) {
        auto end = std::chrono::steady_clock::now() + 5s;
        while (p.out().size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        return p.out();
    };

    // A reply of 100 bytes to one line: the client shows the first 80 only.
    p.write_stdin("one\n");
    ASSERT_TRUE(server.wait_chunks(1));
    const std::string reply(100, 'R');
    server.send(reply);
    EXPECT_EQ(shown(80), reply.substr(0, 80));

    // The next line brings the rest.
    p.write_stdin("two\n");
    ASSERT_TRUE(server.wait_chunks(2));
    EXPECT_EQ(shown(100), reply);

    // A line left unanswered blocks the client: the line after it stays unsent.
    p.write_stdin("three\nfour\n");
    ASSERT_TRUE(server.wait_chunks(3));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.chunks().size(), 3u);
    EXPECT_TRUE(p.running());

    // The answer releases it; the server's end of file after the next line ends the run.
    server.send("late\n");
    ASSERT_TRUE(server.wait_chunks(4));
    EXPECT_EQ(server.chunks().back(), "four\n");
    server.close_connection();
    ASSERT_EQ(p.wait(5s), 0);
    EXPECT_EQ(p.out(), reply + "late\n" + connect_ok + closed);
    EXPECT_EQ(p.err(), "");
    EXPECT_FALSE(server.overlapped());
}

struct EarlyCase {
    const char *name;
    std::vector<std::string> argv;
    int status;
    std::string out, err;
};

// 127.0.66.250 is a loopback address on which no test listens.
const EarlyCase early_cases[] = {
    {"no_argument", {client}, 1, "Enter: ./client server_IP\n", ""},
    {"two_arguments", {client, "127.0.66.250", "extra"}, 1, "Enter: ./client server_IP\n", ""},
    {"nothing_listening", {client, "127.0.66.250"}, 255, "", "connect error: Connection refused\n"},
};

void PrintTo(const EarlyCase &c, std::ostream *os) {
    *os << c.name;
}

class ClientEarlyEnd : public testing::TestWithParam<EarlyCase> {};

TEST_P(ClientEarlyEnd, StatusAndMessages) {
    const EarlyCase &c = GetParam();
    auto r = testsup::run(c.argv, "hello\n", "", 10s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientEarlyEnd, testing::ValuesIn(early_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
