// Loopback sockets for end-to-end tests: finding a free port, connecting, exchanging
// raw bytes with deadlines so that no test can hang, and reading the state and queues
// of sockets, the server's end of a connection among them, off the kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsup {

using namespace std::chrono_literals;

// A port on which nothing listens right now (bound once to port 0, then released).
uint16_t free_port(const std::string &addr = "127.0.0.1");

// Connects to addr:port, retrying until `timeout`; -1 if nothing answered.
int connect_to(uint16_t port, const std::string &addr = "127.0.0.1",
               std::chrono::milliseconds timeout = 30s);

// True once a TCP socket listens on `port` (any address), found in /proc/net/tcp
// without connecting to it, so that the server sees no extra connection.
bool wait_bound(uint16_t port, std::chrono::milliseconds timeout = 30s);

// A TCP socket of this machine as /proc/net/tcp shows it (IPv4).
struct TcpSocket {
    uint16_t local_port = 0, remote_port = 0;
    int state = 0;            // the kernel's TCP state: 1 established, 10 listen...
    size_t send_queue = 0;    // bytes not yet acknowledged by the peer
    size_t receive_queue = 0; // bytes not yet read; a listener's: connections not accepted
    // The socket's inode; 0 while no process holds it: closed by its process (and
    // still ending its connection), or not yet accepted.
    unsigned long inode = 0;
};
std::vector<TcpSocket> tcp_sockets();

// The socket that listens on `port`; nullopt if none does.
std::optional<TcpSocket> listening_socket(uint16_t port);
// The socket at the other end of the connected socket `fd`, on this machine; nullopt
// once it has gone.
std::optional<TcpSocket> peer_socket(int fd);
// True once the peer on this machine has read everything sent on `fd`: none of it
// waits unacknowledged in fd's send queue, nor unread in the peer's receive queue
// (or the peer's socket has gone). False if that is not so within `timeout`.
bool wait_taken(int fd, std::chrono::milliseconds timeout = 30s);

void send_all(int fd, const std::string &bytes);
// Reads until end of file; `timed_out` (if given) tells whether the deadline came first.
std::string read_to_eof(int fd, std::chrono::milliseconds timeout = 30s, bool *timed_out = nullptr);
// Reads until `n` bytes have arrived, end of file, or the deadline.
std::string read_n(int fd, size_t n, std::chrono::milliseconds timeout = 30s);

// One request on a fresh connection; returns everything up to the server's end of file.
std::string http_exchange(uint16_t port, const std::string &request,
                          std::chrono::milliseconds timeout = 30s, bool *timed_out = nullptr);

} // namespace testsup
