// Accepting connections and the interrupt signal: the callbacks that the entry
// registers, the pause of accepting when descriptors or memory run out, and the rest
// after each batch of a burst.
#include "courier.h"

#include "connection.h"
#include "trace.h"

#include <event2/event.h>

namespace {

// How long accepting rests after it failed for want of descriptors or memory.
constexpr timeval accept_pause = {0, 100 * 1000};

// How many connections the listener takes before the loop serves those it has: the
// rest of a burst waits in the kernel's queue until the next loop round, so that the
// connections being served, not every one that has come, share the caches.
constexpr int accepts_per_round = 64;
int accepted = 0; // since accepting was last resumed

void resume_accepting(evutil_socket_t, short, void *listener) {
    accepted = 0;
    evconnlistener_enable(static_cast<evconnlistener *>(listener));
}

// Stops accepting until `delay` has passed (the next loop round for none).
void rest(evconnlistener *listener, event_base *base, const timeval *delay) {
    evconnlistener_disable(listener);
    if (event_base_once(base, -1, EV_TIMEOUT, resume_accepting, listener, delay) < 0)
        resume_accepting(-1, 0, listener);
}

} // namespace

void listener_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *, int, void *user_data) {
    auto *base = static_cast<event_base *>(user_data);
    trace_accept_begin();
    trace_accepted(fd);
    if (!conn_start(base, fd)) {
        report_cannot_connect();
        event_base_loopbreak(base);
        return;
    }
    trace_accept_end();
    static constexpr timeval next_round = {0, 0};
    if (++accepted == accepts_per_round)
        rest(listener, base, &next_round);
}

void listener_errorcb(evconnlistener *listener, void *user_data) {
    report_accept_failed(EVUTIL_SOCKET_ERROR());
    rest(listener, static_cast<event_base *>(user_data), &accept_pause);
}

void signal_cb(evutil_socket_t, short, void *user_data) {
    auto *base = static_cast<event_base *>(user_data);
    timeval delay = {1, 0};
    trace_interrupt();
    event_base_loopexit(base, &delay);
}
