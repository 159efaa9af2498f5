// Accepting connections and the interrupt signal: the callbacks that the entry
// registers, and the pause of accepting when descriptors or memory run out.
#include "courier.h"

#include "connection.h"
#include "trace.h"

#include <event2/event.h>

namespace {

// How long accepting rests after it failed for want of descriptors or memory.
constexpr timeval accept_pause = {0, 100 * 1000};

void resume_accepting(evutil_socket_t, short, void *listener) {
    evconnlistener_enable(static_cast<evconnlistener *>(listener));
}

} // namespace

void listener_cb(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *user_data) {
    auto *base = static_cast<event_base *>(user_data);
    trace_accept_begin();
    trace_accepted(fd);
    if (!conn_start(base, fd)) {
        report_cannot_connect();
        event_base_loopbreak(base);
        return;
    }
    trace_accept_end();
}

void listener_errorcb(evconnlistener *listener, void *user_data) {
    report_accept_failed(EVUTIL_SOCKET_ERROR());
    evconnlistener_disable(listener);
    if (event_base_once(static_cast<event_base *>(user_data), -1, EV_TIMEOUT, resume_accepting,
                        listener, &accept_pause) < 0)
        evconnlistener_enable(listener);
}

void signal_cb(evutil_socket_t, short, void *user_data) {
    auto *base = static_cast<event_base *>(user_data);
    timeval delay = {1, 0};
    trace_interrupt();
    event_base_loopexit(base, &delay);
}
