// Signals that interrupt a blocked call: every I/O wrapper and Accept make the call again, so the
// caller sees no failure; Connect does not, and ends the process. Each case first shows, with
// the bare system call under the same signal, that the call really was interrupted.
#include "child.h"
#include "interrupt.h"
#include "pipe.h"
#include "proc.h"
#include "wrap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace clienttest;
using namespace std::chrono_literals;

constexpr int rounds = 3;

TEST(Interrupt, BareReadFailsWithEintr) {
    NoRestartHandler handler;
    Pipe p;
    char buf[8];
    auto r = interrupt_blocked([&] { return static_cast<long>(read(p.r, buf, sizeof buf)); },
                               {SYS_read}, rounds, [&] { p.put("x"); });
    EXPECT_EQ(r.signals, 1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, EINTR);
}

TEST(Interrupt, ReadResumes) {
    NoRestartHandler handler;
    Pipe p;
    char buf[8];
    auto r = interrupt_blocked([&] { return static_cast<long>(Read(p.r, buf, sizeof buf)); },
                               {SYS_read}, rounds, [&] { p.put("xy"); });
    EXPECT_EQ(r.signals, rounds);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
}

// Interrupted after part of the count had come, Readn goes on where it stopped.
TEST(Interrupt, ReadnResumesWhereItStopped) {
    NoRestartHandler handler;
    Pipe p;
    p.put("abc");
    std::string buf(8, '#');
    auto r = interrupt_blocked([&] { return static_cast<long>(Readn(p.r, buf.data(), 8)); },
                               {SYS_read}, rounds, [&] { p.put("defgh"); });
    EXPECT_EQ(r.signals, rounds);
    EXPECT_EQ(r.result, 8);
    EXPECT_EQ(buf, "abcdefgh");
}

TEST(Interrupt, ReadlineResumes) {
    NoRestartHandler handler;
    Pipe p;
    char buf[16];
    auto r = interrupt_blocked([&] { return static_cast<long>(Readline(p.r, buf, sizeof buf)); },
                               {SYS_read}, rounds, [&] { p.put("line\n"); });
    EXPECT_EQ(r.signals, rounds);
    EXPECT_EQ(r.result, 5);
    EXPECT_STREQ(buf, "line\n");
    // Leave the process-wide read-ahead empty.
    p.close_write();
    EXPECT_EQ(Readline(p.r, buf, sizeof buf), 0);
}

// A pipe whose buffer is full, so that the next write blocks until `drain` reads it all.
struct FullPipe : Pipe {
    size_t filled = 0;
    FullPipe() {
        fcntl(w, F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        ssize_t n;
        while ((n = write(w, block, sizeof block)) > 0)
            filled += static_cast<size_t>(n);
        fcntl(w, F_SETFL, 0);
    }
};

TEST(Interrupt, WriteResumes) {
    NoRestartHandler handler;
    FullPipe p;
    std::thread drain;
    auto r = interrupt_blocked(
        [&] { return static_cast<long>(Write(p.w, "z", 1)); }, {SYS_write}, rounds,
        [&] {
            drain = std::thread([&] {
                std::string all(p.filled + 1, '\0');
                ASSERT_EQ(Readn(p.r, all.data(), all.size()), static_cast<ssize_t>(all.size()));
                EXPECT_EQ(all.back(), 'z');
            });
        });
    drain.join();
    EXPECT_EQ(r.signals, rounds);
    EXPECT_EQ(r.result, 1);
}

// A large Writen into a pipe: the first interruption cuts a write short, the later ones make it
// fail with EINTR; every byte still arrives once and in order.
TEST(Interrupt, WritenResumesAfterShortWrite) {
    NoRestartHandler handler;
    Pipe p;
    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    std::string got(data.size(), '#');
    std::thread drain;
    auto r = interrupt_blocked(
        [&] { return static_cast<long>(Writen(p.w, data.data(), data.size())); }, {SYS_write},
        rounds,
        [&] {
            drain = std::thread([&] { EXPECT_EQ(Readn(p.r, got.data(), got.size()), 256 * 1024); });
        });
    drain.join();
    EXPECT_EQ(r.signals, rounds);
    EXPECT_EQ(r.result, static_cast<long>(data.size()));
    EXPECT_TRUE(got == data);
}

// A listening TCP socket on a loopback address, on a port of the system's choosing.
struct Listener {
    int fd = -1;
    sockaddr_in addr{};
    explicit Listener(const char *ip, int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("listener set-up failed");
    }
    ~Listener() { close(fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }
};

TEST(Interrupt, AcceptResumes) {
    NoRestartHandler handler;
    Listener l("127.0.67.1");
    int peer = -1;
    auto r = interrupt_blocked([&] { return static_cast<long>(Accept(l.fd, nullptr, nullptr)); },
                               {SYS_accept, SYS_accept4}, rounds,
                               [&] {
                                   peer = socket(AF_INET, SOCK_STREAM, 0);
                                   EXPECT_EQ(connect(peer, l.sa(), sizeof l.addr), 0);
                               });
    EXPECT_EQ(r.signals, rounds);
    EXPECT_GE(r.result, 0);
    close(static_cast<int>(r.result));
    close(peer);
}

// The length of the accept queue of the listening socket `fd` and its bound, as its
// TCP_INFO gives them; false if it gives none.
bool accept_queue(int fd, unsigned *len, unsigned *max) {
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0)
        return false;
    *len = ti.tcpi_unacked;
    *max = ti.tcpi_sacked;
    return true;
}

// A connect that blocks: the listener's queue is full, so the kernel drops further handshakes and
// the connecting side waits. A signal without SA_RESTART, sent once the call is asleep,
// interrupts it, and Connect ends the process instead of trying again.
TEST(Interrupt, ConnectDoesNotResume) {
    Listener l("127.0.67.2", 0);
    // Handshakes that complete, each waited for until the listener's queue holds it, until
    // the queue is past its bound: from then on every handshake is dropped.
    std::vector<int> queued;
    unsigned len = 0, max = 0;
    ASSERT_TRUE(accept_queue(l.fd, &len, &max));
    while (len <= max && queued.size() < 8) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        queued.push_back(s);
        connect(s, l.sa(), sizeof l.addr);
        pollfd pfd{s, POLLOUT, 0};
        ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "a handshake hung before the queue was full";
        testsup::wait_until(
            [&] { return !accept_queue(l.fd, &len, &max) || len >= queued.size(); });
        ASSERT_EQ(len, queued.size()) << "the queue does not hold a connection made";
    }
    ASSERT_GT(len, max) << "the queue never filled";

    auto r = in_child([&] {
        NoRestartHandler handler;
        int s = Socket(AF_INET, SOCK_STREAM, 0);
        // The call ends the process (from the thread that makes it) once interrupted.
        interrupt_blocked(
            [&] {
                Connect(s, l.sa(), sizeof l.addr);
                return 0L;
            },
            {SYS_connect}, 1, [] {});
    });
    for (int s : queued)
        close(s);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "connect error: Interrupted system call\n");
}

} // namespace
