// The TCP options and calls a connection's socket lives under: the listen queue's
// depth, the cork and the end of the sending side. Nothing else in the server sets a
// socket option or shuts a socket down.
#include "tcp.h"

#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

void set_cork(evutil_socket_t fd, int on) {
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

} // namespace

void deepen_queue(evutil_socket_t listening) {
    // A listening socket takes listen() again to change its queue; the kernel cuts
    // the depth asked for down to its limit (net.core.somaxconn).
    listen(listening, INT_MAX);
}

void cork_accepted(evutil_socket_t listening) {
    set_cork(listening, 1);
}

void uncork(evutil_socket_t fd) {
    set_cork(fd, 0);
}

void end_sending(evutil_socket_t fd) {
    shutdown(fd, SHUT_WR);
}
