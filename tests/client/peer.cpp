// The scripted peer of the client's end-to-end tests.
#include "peer.h"

#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace clienttest {

namespace {

constexpr uint16_t client_port = 6666;
// How long a chunk is left unanswered to see whether the client sends more before its reply.
constexpr auto settle = 20ms;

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

} // namespace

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

void PeerServer::serve() {
    if (!wait_readable(listen_fd_, stop_))
        return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    conn_fd_ = fd;
    char buf[4096];
    while (wait_readable(fd, stop_)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return; // the client closed, or the test did
        std::this_thread::sleep_for(settle);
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
    auto end = std::chrono::steady_clock::now() + timeout;
    while (chunks().size() < n) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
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
