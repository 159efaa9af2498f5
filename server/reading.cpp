// Reading a request: the bytes of each read traced, the intake's verdict on what has
// come, the answer of a request taken, and what the connection does next.
#include "reading.h"

#include "answers.h"
#include "connection.h"
#include "listing.h"
#include "request.h"
#include "spare_streams.h"
#include "trace.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <event2/buffer.h>
#include <new>
#include <string>
#include <sys/socket.h>

namespace {

// What came of the bytes read.
enum class Outcome : uint8_t { Answered, Waiting, NoMemory };

// The request text `text`, `len` bytes and terminated (from its request line on,
// which the loop has read whole, or as far as it came): split, traced and answered
// when a method and a path can be split from it (the request module answers a method
// that it does not serve with 501), or when its request line is too long for a read
// (414). True when an answer was queued; an answer that cannot be built whole is not
// sent at all, and said on standard error.
bool answer_text(Conn *c, const char *text, size_t len, bool too_long, bool *no_memory,
                 ListingOwner *owner) {
    RequestLine line;
    split_request(text, &line);
    trace_fields(line.method, line.path, line.protocol);
    if (!too_long && (line.method[0] == '\0' || line.path[0] == '\0'))
        return false;
    try {
        if (too_long)
            send_status(c->bev, Status::UriTooLong);
        else {
            Request req = make_request(line.method, line.path, text, len);
            req.owner = owner;
            answer_request(c->bev, req);
        }
        return true;
    } catch (const std::bad_alloc &) {
        report_no_memory_for_answer();
        *no_memory = true;
        return false;
    }
}

// Puts the `n` bytes at `bytes` into the input `in`, to wait there for the rest of
// their request. False when there is no memory for them.
bool keep_input(evbuffer *in, const char *bytes, size_t n) {
    // The bufferevent keeps the end of its input frozen except while it reads itself;
    // so does this.
    evbuffer_unfreeze(in, 0);
    const int added = evbuffer_add(in, bytes, n);
    evbuffer_freeze(in, 0);
    return added == 0;
}

// Traces the `fresh` bytes of the read: `first`, or those behind the pending ones in
// the input `in`.
void trace_read(const Conn *c, evbuffer *in, const char *first, size_t fresh) {
    if (first != nullptr) {
        trace_request(first);
        return;
    }
    char text[read_max + 1];
    evbuffer_ptr from;
    evbuffer_ptr_set(in, &from, c->intake.pending, EVBUFFER_PTR_SET);
    const ev_ssize_t got = evbuffer_copyout_from(in, &from, text, std::min(fresh, read_max));
    text[got > 0 ? got : 0] = '\0';
    trace_request(text);
}

// Answers what the intake takes of the `n` bytes at `bytes` (the first read `first`,
// or the input's), and keeps the rest waiting in the input.
Outcome take_input(Conn *c, const char *first, const char *bytes, size_t n, bool eof,
                   ListingOwner *owner) {
    if (bytes == nullptr && n > 0)
        return Outcome::NoMemory;
    evbuffer *in = bufferevent_get_input(c->bev);
    const Take take = c->intake.take({bytes, n}, eof);
    size_t kept_from = take.start;
    if (take.kind != Take::Wait) {
        bool no_memory = false;
        try {
            // A first read is terminated already; the input is copied to be.
            std::string copy;
            if (first == nullptr)
                copy.assign(bytes + take.start, n - take.start);
            const char *text = first != nullptr ? first + take.start : copy.c_str();
            if (answer_text(c, text, n - take.start, take.kind == Take::TooLong, &no_memory, owner))
                return Outcome::Answered;
        } catch (const std::bad_alloc &) {
            no_memory = true;
        }
        if (no_memory)
            return Outcome::NoMemory;
        kept_from = n; // what made no answered request is dropped
    }
    if (first != nullptr && !keep_input(in, first + kept_from, n - kept_from))
        return Outcome::NoMemory;
    if (first == nullptr)
        evbuffer_drain(in, kept_from);
    c->intake.pending = static_cast<uint16_t>(n - kept_from);
    return Outcome::Waiting;
}

// What the connection does once its read has been served: the answer is sent, or
// waits for the listing or for its trace; a request still to come is read on, at
// once or after a pause; the peer's end, the deadline or the caps end it.
void go_on(Conn *c, Outcome outcome, bool listing_pending, size_t n, size_t fresh, bool eof) {
    if (outcome == Outcome::NoMemory)
        out_of_memory(c);
    else if (outcome == Outcome::Answered)
        enter(c, listing_pending           ? Phase::Preparing
                 : trace_out(trace_made()) ? Phase::Sending
                                           : Phase::AwaitingTrace);
    else if (eof)
        conn_end(c, BEV_EVENT_READING | BEV_EVENT_EOF);
    else if (c->deadline.passed())
        conn_end(c, BEV_EVENT_READING | BEV_EVENT_TIMEOUT);
    else if (c->intake.spent(n))
        conn_end(c, BEV_EVENT_READING);
    else
        enter(c, c->intake.rest(fresh) > 0 || trace_held_full() ? Phase::Resting : Phase::Reading);
}

void listing_ready(void *arg);
void listing_end(void *arg, bool no_memory);

} // namespace

void serve_input(Conn *c, const char *first, size_t fresh, bool eof) {
    evbuffer *in = bufferevent_get_input(c->bev);
    const size_t n = first != nullptr ? fresh : evbuffer_get_length(in);
    c->intake.count(fresh);
    // The callback's lines are held, so that a listing that goes on from the loop
    // writes them with its own as one block; one block serves every call, so that
    // holding allocates nothing once it has grown to the longest request's.
    static TraceBlock block;
    trace_gather(&block);
    ListingOwner owner{listing_ready, listing_end, c, &block, &c->listing};
    trace_begin("conn_readcb");
    trace_read(c, in, first, fresh);
    const char *bytes =
        first != nullptr ? first : reinterpret_cast<const char *>(evbuffer_pullup(in, -1));
    const Outcome outcome = take_input(c, first, bytes, n, eof, &owner);
    if (!owner.pending)
        trace_end("conn_readcb");
    trace_gather(nullptr);
    trace_commit(block);
    go_on(c, outcome, owner.pending, n, fresh, eof);
}

namespace {

// The answer of a listing prepared from the loop has been queued: the read callback
// that took its request ends, and the answer is sent.
void listing_ready(void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Preparing);
    trace_end("conn_readcb");
    enter(c, Phase::Sending);
}

// A listing ends its connection: for want of memory for its answer, or to make room
// for the listings that wait, its client having read none of it for a while (traced
// with the banners alone, as an end for a deadline).
void listing_end(void *arg, bool no_memory) {
    auto *c = static_cast<Conn *>(arg);
    if (!no_memory) {
        conn_end(c, BEV_EVENT_WRITING | BEV_EVENT_TIMEOUT);
        return;
    }
    if (c->phase == Phase::Preparing)
        trace_end("conn_readcb");
    report_no_memory_for_answer();
    out_of_memory(c);
}

} // namespace

bool own_socket(Conn *c) {
    return bufferevent_getfd(c->bev) == c->fd || bufferevent_setfd(c->bev, c->fd) == 0;
}

bool take_first_bytes(Conn *c) {
    bufferevent *bev = take_stream(event_get_base(c->ev), c->fd);
    if (bev == nullptr)
        return false;
    bufferevent_setcb(bev, conn_readcb, conn_writecb, conn_eventcb, c);
    if (!quiet(bev)) {
        bufferevent_free(bev);
        return false;
    }
    c->bev = bev;
    return true;
}

bool read_on(Conn *c) {
    bufferevent_setwatermark(c->bev, EV_READ, 0, c->intake.pending + read_max);
    if (!own_socket(c))
        return false;
    if (bufferevent_get_enabled(c->bev) & EV_READ)
        return true;
    return bufferevent_enable(c->bev, EV_READ) == 0 && event_del(c->ev) == 0;
}

bool read_socket(Conn *c, char *buf, size_t *n) {
    const ssize_t got = recv(c->fd, buf, read_max, 0);
    if (got == 0)
        return conn_end(c, BEV_EVENT_READING | BEV_EVENT_EOF);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return conn_end(c, BEV_EVENT_READING | BEV_EVENT_ERROR);
    *n = got > 0 ? static_cast<size_t>(got) : 0;
    return true;
}

bool read_first(Conn *c) {
    char buf[read_max + 1];
    size_t n = 0;
    if (!read_socket(c, buf, &n))
        return true;
    if (n == 0)
        return false;
    if (enter(c, Phase::Reading)) {
        buf[n] = '\0';
        serve_input(c, buf, n, false);
    }
    return true;
}

void conn_readcb(bufferevent *bev, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Reading);
    const size_t n = evbuffer_get_length(bufferevent_get_input(bev));
    if (n > c->intake.pending)
        serve_input(c, nullptr, n - c->intake.pending, false);
}

void look(Conn *c) {
    if (c->phase == Phase::Starting) {
        if (trace_held_full())
            enter(c, Phase::Held);
        else if (!read_first(c))
            enter(c, Phase::Waiting);
        return;
    }
    assert(c->phase == Phase::Ending);
    char buf[read_max];
    size_t n = 0;
    if (read_socket(c, buf, &n))
        enter(c, Phase::Lingering);
}

void rested(Conn *c) {
    if (!trace_held_full())
        enter(c, Phase::Reading);
}

void socket_readcb(evutil_socket_t, short, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Waiting || c->phase == Phase::Lingering);
    if (c->phase == Phase::Waiting) {
        if (trace_held_full())
            enter(c, Phase::Held);
        else
            read_first(c);
        return;
    }
    // What the peer sends is dropped, and sending does not extend its time.
    char buf[read_max];
    size_t n = 0;
    if (read_socket(c, buf, &n) && c->deadline.passed())
        conn_end(c, BEV_EVENT_READING | BEV_EVENT_TIMEOUT);
}
