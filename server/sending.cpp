// Writing an answer as it is queued, and the progress that moves its stall deadline.
#include "sending.h"

#include "listing.h"
#include "trace.h"

#include <new>

namespace {

// Writes what the socket takes of a freshly queued answer at once, instead of waiting
// a loop round for the socket to be reported writable. True when all of it has gone.
bool send_now(bufferevent *bev, evutil_socket_t fd) {
    trace_flush(); // what the server said about the request comes before its answer
    evbuffer *out = bufferevent_get_output(bev);
    // The bufferevent keeps the front of its output frozen except while it writes
    // itself; so does this.
    evbuffer_unfreeze(out, 1);
    ev_ssize_t sent = 0;
    while (sent < send_now_max && evbuffer_get_length(out) > 0) {
        int n = evbuffer_write(out, fd);
        if (n <= 0)
            break;
        sent += n;
    }
    evbuffer_freeze(out, 1);
    return evbuffer_get_length(out) == 0;
}

// Puts the next piece of the page of the listing of `c` into its output. False once
// the page has been put whole, the listing gone; short of memory for a piece, the
// page ends early, and the peer sees fewer bytes than its length.
bool put_piece(Conn *c, evbuffer *out) {
    try {
        return listing_more(c->listing, out);
    } catch (const std::bad_alloc &) {
        listing_detach(c->listing);
        c->listing = nullptr;
        return false;
    }
}

} // namespace

bool send_answer(Conn *c, unsigned pieces) {
    evbuffer *out = bufferevent_get_output(c->bev);
    for (unsigned put = 0;;) {
        if (!send_now(c->bev, c->fd))
            return false;
        if (c->listing == nullptr)
            return true;
        if (put_piece(c, out) && put++ == pieces)
            return false;
    }
}

void sent_some(evbuffer *, const evbuffer_cb_info *info, void *conn) {
    if (info->n_deleted > 0)
        static_cast<Conn *>(conn)->deadline = Deadline::in(stall_seconds);
}
