// The benchmark's floor: a fixed-answer HTTP server with no file access. Each
// connection gets one read of its request, one write of a fixed 1 KiB answer, a shut
// down sending side, and a close once the peer has closed. No file server can beat
// its rate on the same machine. Usage: floor PORT (binds 127.0.0.1).
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 2)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type:text/plain; charset=utf-8\r\n"
                               "Content-Length:1024\r\nConnection: close\r\n\r\n" +
                               std::string(1024, 'x');
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(lfd, 4096) < 0)
        return 1;
    int ep = epoll_create1(0);
    epoll_event ev{EPOLLIN, {.u64 = static_cast<uint64_t>(lfd)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    // The event data is the descriptor, with bit 32 set once its answer has been sent.
    epoll_event events[256];
    char buf[4096];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = static_cast<int>(events[i].data.u64 & 0xffffffff);
            if (fd == lfd) {
                int c;
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    epoll_event cev{EPOLLIN, {.u64 = static_cast<uint64_t>(c)}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            bool answered = events[i].data.u64 >> 32 != 0;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0 && !(got < 0 && errno == EAGAIN)) {
                close(fd);
            } else if (got > 0 && !answered) {
                if (write(fd, answer.data(), answer.size()) != ssize_t(answer.size())) {
                    close(fd);
                    continue;
                }
                shutdown(fd, SHUT_WR);
                epoll_event cev{EPOLLIN, {.u64 = uint64_t{1} << 32 | static_cast<uint64_t>(fd)}};
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
            }
        }
    }
}
