// Loopback sockets for end-to-end tests: finding a free port, connecting, and
// exchanging raw bytes with deadlines so that no test can hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsup {

using namespace std::chrono_literals;

// A port on which nothing listens right now (bound once to port 0, then released).
uint16_t free_port(const std::string &addr = "127.0.0.1");

// Connects to addr:port, retrying until `timeout`; -1 if nothing answered.
int connect_to(uint16_t port, const std::string &addr = "127.0.0.1",
               std::chrono::milliseconds timeout = 5s);

// True once a TCP socket listens on `port` (any address), found in /proc/net/tcp
// without connecting to it, so that the server sees no extra connection.
bool wait_bound(uint16_t port, std::chrono::milliseconds timeout = 5s);

// A TCP socket of this machine as /proc/net/tcp shows it (IPv4).
struct TcpSocket {
    uint16_t local_port = 0, remote_port = 0;
    int state = 0;            // the kernel's TCP state: 1 established, 10 listen...
    size_t send_queue = 0;    // bytes not yet acknowledged by the peer
    size_t receive_queue = 0; // bytes not yet read; a listener's: connections not accepted
};
std::vector<TcpSocket> tcp_sockets();

void send_all(int fd, const std::string &bytes);
// Reads until end of file; `timed_out` (if given) tells whether the deadline came first.
std::string read_to_eof(int fd, std::chrono::milliseconds timeout = 5s, bool *timed_out = nullptr);
// Reads until `n` bytes have arrived, end of file, or the deadline.
std::string read_n(int fd, size_t n, std::chrono::milliseconds timeout = 5s);

// One request on a fresh connection; returns everything up to the server's end of file.
std::string http_exchange(uint16_t port, const std::string &request,
                          std::chrono::milliseconds timeout = 5s, bool *timed_out = nullptr);

} // namespace testsup
