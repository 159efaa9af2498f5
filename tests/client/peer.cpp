// The scripted peer of the client's end-to-end tests, and what it reads off /proc of its
// client: the read the client sleeps in, and the bytes its socket has not had acknowledged.
#include "peer.h"

#include "net.h"
#include "proc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace clienttest {

namespace {

constexpr uint16_t client_port = 6666;

// Waits for `fd` to become readable, giving up when `stop` is set; false if it was.
bool wait_readable(int fd, const std::atomic<bool> &stop) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 20);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Whether process `pid` has ended: it is a zombie, or reaped.
bool ended(pid_t pid) {
    const char state = testsup::process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// One end of a connection as /proc/net/tcp writes it: the address as the kernel holds it
// (in network order, printed as an integer of this machine) and the port.
std::string proc_net_end(const sockaddr_in &sin) {
    char text[16];
    const int n =
        snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(sin.sin_addr.s_addr),
                 static_cast<unsigned>(ntohs(sin.sin_port)));
    return n > 0 && static_cast<size_t>(n) < sizeof text ? text : "";
}

// The bytes that the socket from `from` to `to` has sent and not had acknowledged, or not sent
// yet; none when there is no such socket (any more).
size_t unacknowledged(const std::string &from, const std::string &to) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // Fields: sl local_address rem_address st tx_queue:rx_queue ...
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        fields >> sl >> local >> remote >> state >> queues;
        if (local == from && remote == to)
            return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return 0;
}

// Whether the client `pid`, whose connection runs from `from` to `to`, can send nothing more
// before its reply: it sleeps in a read or has ended, and then all it sent has come.
bool done_sending(pid_t pid, const std::string &from, const std::string &to) {
    return pid > 0 && (reading_fd(pid) >= 0 || ended(pid)) && unacknowledged(from, to) == 0;
}

} // namespace

int reading_fd(pid_t pid) {
    // The call's number, then its arguments in hex, the descriptor first.
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string call, fd;
    if (!(in >> call >> fd) || call != std::to_string(SYS_read))
        return -1;
    return static_cast<int>(std::stol(fd, nullptr, 16));
}

PeerServer::PeerServer(const std::string &addr, Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(client_port);
    if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(listen_fd_, 1) != 0) {
        close(listen_fd_);
        throw std::runtime_error("cannot listen on " + addr + ":6666");
    }
    thread_ = std::thread([this] { serve(); });
}

PeerServer::~PeerServer() {
    stop_ = true;
    thread_.join();
    int fd = conn_fd_.exchange(-1);
    if (fd >= 0)
        close(fd);
    close(listen_fd_);
}

void PeerServer::watch(pid_t client) {
    client_ = client;
}

void PeerServer::serve() {
    if (!wait_readable(listen_fd_, stop_))
        return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    conn_fd_ = fd;
    sockaddr_in mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mine_len);
    getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &theirs_len);
    const std::string from = proc_net_end(theirs), to = proc_net_end(mine);
    char buf[4096];
    while (wait_readable(fd, stop_)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return; // the client closed, or the test did
        // Acknowledged at once, so that the client's kernel sends whatever it holds back for
        // the acknowledgement.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        // Whatever the client sends before its reply is here once it is done sending.
        testsup::wait_until([&] { return stop_ || done_sending(client_, from, to); });
        char extra;
        bool more = recv(fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        std::string chunk(buf, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mu_);
            chunks_.push_back(chunk);
            overlapped_ = overlapped_ || more;
        }
        Answer a = script_(chunk);
        switch (a.kind) {
        case Answer::Reply: testsup::send_all(fd, a.bytes); break;
        case Answer::Silent: break;
        case Answer::Close: close_connection(); return;
        case Answer::Reset: {
            linger abort{1, 0}; // closing with a zero linger time sends a reset
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(conn_fd_.exchange(-1));
            return;
        }
        }
    }
}

std::vector<std::string> PeerServer::chunks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return chunks_;
}

bool PeerServer::wait_chunks(size_t n, std::chrono::milliseconds timeout) const {
    return testsup::wait_until([&] { return chunks().size() >= n; }, timeout);
}

bool PeerServer::overlapped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapped_;
}

void PeerServer::send(const std::string &bytes) {
    testsup::send_all(conn_fd_, bytes);
}

// Shutting down rather than closing sends the client its end of file while the descriptor stays
// valid for the serving thread, which then sees end of file too.
void PeerServer::close_connection() {
    shutdown(conn_fd_, SHUT_RDWR);
}

} // namespace clienttest
