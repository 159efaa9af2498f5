// The kept socket bufferevents: a stack of at most spares_max, taken from the top.
#include "spare_streams.h"

#include <cstddef>
#include <event2/buffer.h>

namespace {

constexpr size_t spares_max = 64;
bufferevent *spares[spares_max];
size_t spare_count = 0;

} // namespace

bufferevent *take_stream(event_base *base, evutil_socket_t fd) {
    // A kept one stays on the event base it was made with; base and fd matter only when the stack
    // is empty, so callers must keep to one base.
    if (spare_count > 0)
        return spares[--spare_count];
    // Without BEV_OPT_CLOSE_ON_FREE, freeing the bufferevent leaves its socket open.
    return bufferevent_socket_new(base, fd, 0);
}

bool quiet(bufferevent *bev) {
    return bufferevent_get_enabled(bev) == 0 || bufferevent_disable(bev, EV_READ | EV_WRITE) == 0;
}

void give_back(bufferevent *bev) {
    evbuffer *in = bufferevent_get_input(bev);
    // Passing the first test leaves spare_count at 63 or less, so the push below stays inside the
    // array.
    if (spare_count == spares_max || !quiet(bev) ||
        evbuffer_drain(in, evbuffer_get_length(in)) != 0 ||
        evbuffer_get_length(bufferevent_get_output(bev)) != 0) {
        bufferevent_free(bev);
        return;
    }
    spares[spare_count++] = bev;
}

void free_spare_streams() {
    while (spare_count > 0)
        bufferevent_free(spares[--spare_count]);
}
