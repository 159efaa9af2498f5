// The fatal wrappers: on success they return what the call returned; on failure they print
// "<call> error: <error text>" on standard error and end the process with status 255, flushing
// buffered standard output on the way. Failures run in a child process.
#include "child.h"
#include "wrap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

namespace {

using namespace clienttest;

sockaddr_in ipv4(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

const sockaddr *sa(const sockaddr_in &a) {
    return reinterpret_cast<const sockaddr *>(&a);
}

struct FatalCase {
    const char *name;
    std::function<void()> call;
    const char *err;
};

// 127.0.67.200 is a loopback address on which no test listens; 192.0.2.1 is not local.
const FatalCase fatal_cases[] = {
    {"socket", [] { Socket(-1, SOCK_STREAM, 0); },
     "socket error: Address family not supported by protocol\n"},
    {"bind",
     [] {
         sockaddr_in a = ipv4("192.0.2.1", 0);
         Bind(Socket(AF_INET, SOCK_STREAM, 0), sa(a), sizeof a);
     },
     "bind error: Cannot assign requested address\n"},
    {"listen", [] { Listen(Socket(AF_INET, SOCK_DGRAM, 0), 5); },
     "listen error: Operation not supported\n"},
    {"connect",
     [] {
         sockaddr_in a = ipv4("127.0.67.200", 6666);
         Connect(Socket(AF_INET, SOCK_STREAM, 0), sa(a), sizeof a);
     },
     "connect error: Connection refused\n"},
    {"accept", [] { Accept(Socket(AF_INET, SOCK_STREAM, 0), nullptr, nullptr); },
     "accept error: Invalid argument\n"},
    {"close", [] { Close(-1); }, "close error: Bad file descriptor\n"},
};

void PrintTo(const FatalCase &c, std::ostream *os) {
    *os << c.name;
}

class FatalCases : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalCases, ReportAndExit255) {
    const FatalCase &c = GetParam();
    auto r = in_child([&] {
        printf("buffered before the failure\n"); // still in the stream when the wrapper exits
        c.call();
        printf("returned\n");
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "buffered before the failure\n");
}

INSTANTIATE_TEST_SUITE_P(Wrap, FatalCases, testing::ValuesIn(fatal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PerrExit, UsesCurrentErrno) {
    auto r = in_child([] {
        errno = ENOENT;
        perr_exit("custom");
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "custom: No such file or directory\n");
}

// A whole connection made through the wrappers, with their results as the calls gave them.
TEST(FatalWrappers, SucceedAndReturnResults) {
    int listener = Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a = ipv4("127.0.67.3", 0);
    EXPECT_EQ(Bind(listener, sa(a), sizeof a), 0);
    EXPECT_EQ(Listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);

    int out = Socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(Connect(out, sa(a), sizeof a), 0);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int in = Accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    ASSERT_GE(in, 0);
    EXPECT_EQ(peer_len, sizeof peer);
    EXPECT_EQ(peer.sin_family, AF_INET);

    EXPECT_EQ(Writen(out, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(Readn(in, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    EXPECT_EQ(Close(out), 0);
    EXPECT_EQ(Close(in), 0);
    EXPECT_EQ(Close(listener), 0);
}

} // namespace
