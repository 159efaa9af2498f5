// Loopback sockets for end-to-end tests.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsup {

static sockaddr_in make_addr(uint16_t port, const std::string &addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    return sin;
}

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
    snprintf(want, sizeof want, ":%04X ", port);
    for (;;) {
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
        // Fields: sl local_address rem_address st tx_queue:rx_queue ...
        unsigned local_addr, local_port, remote_addr, remote_port, state;
        unsigned long tx, rx;
        if (sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %lx:%lx", &local_addr, &local_port,
                   &remote_addr, &remote_port, &state, &tx, &rx) == 7)
            all.push_back({static_cast<uint16_t>(local_port), static_cast<uint16_t>(remote_port),
                           static_cast<int>(state), tx, rx});
    }
    return all;
}

void send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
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
        if (left.count() <= 0) {
            if (timed_out)
                *timed_out = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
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
    return read_until(fd, n, timeout, nullptr);
}

std::string http_exchange(uint16_t port, const std::string &request,
                          std::chrono::milliseconds timeout, bool *timed_out) {
    int fd = connect_to(port);
    if (fd < 0)
        throw std::runtime_error("connect failed");
    send_all(fd, request);
    std::string got = read_to_eof(fd, timeout, timed_out);
    close(fd);
    return got;
}

} // namespace testsup
