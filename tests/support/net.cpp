// Loopback sockets for end-to-end tests.
#include "net.h"

#include "proc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsup {

// Opens, drives and inspects IPv4 TCP sockets for tests. Connecting, waiting for a listener and
// reading each work against a steady-clock deadline fixed on entry. Socket state comes from the
// kernel in two ways: by scanning /proc/net/tcp, or by a netlink query for the one socket at the
// far end of a connection. Ports are in host order in the interface and in network order inside
// socket addresses and netlink messages.
static sockaddr_in make_addr(uint16_t port, const std::string &addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    return sin;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back.
// Nothing reserves the port after the close, so the caller should bind it soon.
uint16_t free_port(const std::string &addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = make_addr(0, addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        close(fd);
        throw std::runtime_error("bind to port 0 failed");
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

int connect_to(uint16_t port, const std::string &addr, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    sockaddr_in sin = make_addr(port, addr);
    for (;;) {
        // Each attempt gets a new socket, because the state of one whose connect failed is
        // unspecified. The deadline is tested after the attempt, so even a zero timeout tries
        // once. On success the caller owns the descriptor.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0)
            return fd;
        close(fd);
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
}

bool wait_bound(uint16_t port, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char want[16];
    // The table shows ports as four upper-case hex digits: 8080 gives ":1F90 ". The colon and the
    // blank tie the match to the whole port field; the blank is added back to the local address
    // below because >> strips it.
    snprintf(want, sizeof want, ":%04X ", port);
    for (;;) {
        // Opened anew in each round to get a current table. The heading needs no skipping, as its
        // fourth word is "st" and not "0A".
        std::ifstream in("/proc/net/tcp");
        std::string line;
        while (std::getline(in, line)) {
            // Fields: sl local_address rem_address st ...; state 0A is LISTEN.
            std::istringstream fields(line);
            std::string sl, local, remote, state;
            fields >> sl >> local >> remote >> state;
            if (state == "0A" && (local + " ").find(want) != std::string::npos)
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> all;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // Fields: sl local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode ...
        unsigned local_addr, local_port, remote_addr, remote_port, state;
        unsigned long tx, rx, inode;
        // Starred fields are skipped and not counted, so a complete line yields 8; other lines are
        // dropped. The ports are printed as plain hex numbers, so they need no ntohs.
        if (sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %lx:%lx %*x:%*x %*x %*u %*u %lu",
                   &local_addr, &local_port, &remote_addr, &remote_port, &state, &tx, &rx,
                   &inode) == 8)
            all.push_back({static_cast<uint16_t>(local_port), static_cast<uint16_t>(remote_port),
                           static_cast<int>(state), tx, rx, inode});
    }
    return all;
}

std::optional<TcpSocket> listening_socket(uint16_t port) {
    for (const TcpSocket &s : tcp_sockets())
        if (s.local_port == port && s.state == 10)
            return s;
    return std::nullopt;
}

std::optional<TcpSocket> peer_socket(int fd) {
    sockaddr_in me{}, peer{};
    socklen_t me_len = sizeof me, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &me_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 ||
        me.sin_family != AF_INET)
        return std::nullopt;
    // sock_diag looks the one socket up by its addresses and ports, where
    // /proc/net/tcp lists every socket of the machine.
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        throw std::runtime_error("no sock_diag socket");
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state: with all of them set, a peer that is already closing is found too.
    ask.req.idiag_states = ~0u;
    // The query is written from the peer's side, so the ends are swapped. If fd runs from port
    // 40000 to 8080, the source asked for is 8080 and the destination 40000. The values stay in
    // network order, as sock_diag expects.
    ask.req.id.idiag_sport = peer.sin_port;
    ask.req.id.idiag_dport = me.sin_port;
    ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = me.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char reply[8192];
    // Stays -1 if the request could not be sent whole, so that case ends in nullopt just as a
    // failed recv does.
    ssize_t n = -1;
    if (send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask))
        n = recv(diag, reply, sizeof reply, 0);
    close(diag);
    // The answer is the socket, or an error when there is none; or the socket that
    // listens on the peer's port, which the lookup falls back to.
    const auto *head = reinterpret_cast<const nlmsghdr *>(reply);
    if (n < 0 || !NLMSG_OK(head, static_cast<size_t>(n)) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return std::nullopt;
    const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(head));
    // A listener has no remote port and reports 0 here, so this comparison rejects it.
    if (m->id.idiag_dport != me.sin_port)
        return std::nullopt;
    TcpSocket found;
    found.local_port = ntohs(m->id.idiag_sport);
    found.remote_port = ntohs(m->id.idiag_dport);
    found.state = m->idiag_state;
    found.send_queue = m->idiag_wqueue;
    found.receive_queue = m->idiag_rqueue;
    found.inode = m->idiag_inode;
    return found;
}

bool wait_taken(int fd, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            // The send queue must be checked before the peer's. Once it is empty, the peer's
            // kernel has acknowledged all the bytes, so they are either in its receive queue or
            // already read. In the opposite order, bytes could arrive between the two checks and
            // be missed.
            int unsent = 0;
            if (ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent > 0)
                return false;
            const auto peer = peer_socket(fd);
            return !peer || peer->receive_queue == 0;
        },
        timeout);
}

void send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into the
        // exception below, where SIGPIPE would end the test process. A send may take only part of
        // the bytes, hence the offset.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
    }
}

static std::string read_until(int fd, size_t limit, std::chrono::milliseconds timeout,
                              bool *timed_out) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    char buf[65536];
    if (timed_out)
        *timed_out = false;
    while (got.size() < limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as expired. It also
        // means poll never gets a negative timeout, which would wait for ever. Only this branch
        // sets timed_out; end of file and a recv error leave it false.
        if (left.count() <= 0) {
            if (timed_out)
                *timed_out = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        // On 0 poll has used up its time, and the next round's deadline check ends the loop.
        if (r <= 0)
            continue;
        // Capped so that no byte beyond the limit leaves the socket: for a limit of 70000, a first
        // read of 65536 leaves at most 4464 for the next.
        size_t want = std::min(sizeof buf, limit - got.size());
        ssize_t n = recv(fd, buf, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string read_to_eof(int fd, std::chrono::milliseconds timeout, bool *timed_out) {
    return read_until(fd, SIZE_MAX, timeout, timed_out);
}

std::string read_n(int fd, size_t n, std::chrono::milliseconds timeout) {
    // No timeout flag is passed on, so a result shorter than n is the caller's only sign of an
    // early end.
    return read_until(fd, n, timeout, nullptr);
}

std::string http_exchange(uint16_t port, const std::string &request,
                          std::chrono::milliseconds timeout, bool *timed_out) {
    // Connecting uses connect_to's own default address and timeout; the timeout given here covers
    // only the reading. A server that keeps the connection open makes that reading last until the
    // deadline.
    int fd = connect_to(port);
    if (fd < 0)
        throw std::runtime_error("connect failed");
    send_all(fd, request);
    std::string got = read_to_eof(fd, timeout, timed_out);
    close(fd);
    return got;
}

} // namespace testsup
