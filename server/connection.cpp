// A connection's phases and the callbacks that move it through them. Each connection
// is one Conn record; enter() is the one place that changes its phase and sets what
// the loop watches for it, after the step that the phase starts with (writing the
// answer at once, shutting the sending side down):
//
//   phase      what the loop watches                 ends with
//   Starting   nothing: the new socket is read once  its first bytes (Reading), its
//              from the loop's next round            end or a failure (Closed);
//                                                    nothing yet (Waiting)
//   Waiting    a read event on the bare socket,      its first bytes (Reading), its
//              until the request deadline            end, a failure or the deadline
//   Reading    the first bytes are served (the read  an answered request (Sending);
//              event armed if it was Waiting); a     the deadline, 64 KiB or 64
//              request that has not come whole is    reads without an answered
//              read on by the bufferevent until its  request (Closed); its end or
//              head has come                         a failure
//   Preparing  nothing: a listing is prepared from   its answer queued (Sending); no
//              the loop (or waits for room), and     memory for it, or its place
//              its answer is queued when it is done  given to others (Closed)
//   Sending    the bufferevent writes the answer     the whole answer sent (Lingering);
//              (no reading: nothing is buffered;     its end or a failure while
//              60 s without progress ends it)        writing, or the stall
//   Ending     sending side shut down, after an      the peer's end or a failure
//              answer that went whole at once;       (Closed); anything else, or
//              nothing: the socket is read once      nothing (Lingering)
//              from the loop's next round
//   Lingering  sending side shut down; a read event  the peer's end, a failure, or
//              on the socket drops what comes, 5 s   5 s after the answer
//   Closed     nothing: the record, its events and its socket are freed
//
// A connection costs only its socket, its record and one read event while it waits
// for its first bytes and after its answer: the bufferevent lives from the first
// bytes to the end of the answer (then kept for a later connection when the answer
// went whole at once), and its input holds the bytes of a request that has not come
// whole. A new socket is read once from the loop's next round, by when its request
// has most often come, and watched only when it has not. A request that comes whole
// in its first read, as nearly all do, is answered at once, so that the bufferevent
// is never watched itself; once the answer has gone whole, the socket is read once
// more from the loop's next round, by when the client's end has most often come, so
// that the loop neither reports nor watches that end. Every end of a
// connection is traced by conn_end, whether the loop reported it or the server made
// it; every connection is on one list from its start to its end, so that those still
// open when the server ends are freed, untraced.
#include "connection.h"

#include "answers.h"
#include "deadline.h"
#include "listing.h"
#include "next_round.h"
#include "request.h"
#include "spare_streams.h"
#include "tcp.h"
#include "trace.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <event2/buffer.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a connection may take to send its request, and how long its answer may
// stand still while the peer reads nothing.
constexpr int request_seconds = 60;
constexpr int stall_seconds = 60;
// How long a peer may keep its side open once its answer has been sent in full.
constexpr int linger_seconds = 5;
// Once this much of an answer has been written as it was queued, the rest waits for
// the loop (a single write may still take a whole socket buffer).
constexpr ev_ssize_t send_now_max = 64 << 10;
// How many more pieces of a listing's page are written at once, one after another
// while the socket takes them, before the loop polls again: few, so that a crowd of
// clients whose sockets all take more cannot make a round of the loop long. An
// answer that a listing prepared from the loop writes only what it queued at first:
// it is made within the slice that all listings share, and a crowd's answers must
// not spend that slice on the kernel's buffers.
constexpr unsigned pieces_now_max = 1;
// What a connection may send without making a request that is answered; like the
// time limit, it keeps one client from holding the server (and filling the trace).
// A head that has not ended by then is answered as far as its lines have come.
constexpr size_t request_max = 64 << 10;
// How many reads a connection may take without making a request that is answered,
// each traced in a block of its own: a head sent a byte at a time is taken after
// this many reads as at request_max, so that the trace a client causes stays within
// about twice what it sent, plus these blocks' banners (7 KiB).
constexpr uint8_t reads_max = 64;

enum class Phase : uint8_t {
    Starting,
    Waiting,
    Reading,
    Preparing,
    Sending,
    Ending,
    Lingering,
    Closed
};

struct Conn {
    Phase phase;
    uint8_t reads = 0; // reads taken while Reading, up to reads_max
    // While Reading: the bytes at the front of the input that wait for the rest of
    // their request (fewer than request_max); they have been traced.
    uint16_t pending = 0;
    evutil_socket_t fd;
    Deadline deadline;
    uint32_t received = 0; // request bytes read so far
    // What the loop watches, as the phase says: the read event on the bare socket,
    // from the start to the end, armed while Waiting and Lingering and while the
    // first bytes are served; the bufferevent from the first bytes to the end of the
    // answer, reading only for a request that has not come whole.
    event *ev;
    bufferevent *bev = nullptr;
    // The listing that answers it, from its request until the listing has put the
    // last piece of its page (the listing clears it) or the connection ends first.
    Listing *listing = nullptr;
    // Its neighbours among the live connections (see `live`).
    Conn *prev = nullptr, *next = nullptr;
};
// 24 bytes of state, 16 of what the loop watches, 8 for its listing, 16 of links
// among the live connections: with malloc's header, the 64 bytes of its smallest
// chunk that holds it.
static_assert(sizeof(Conn) == 56, "a waiting connection costs its record");
static_assert(request_max - 1 <= UINT16_MAX, "pending holds what a request may wait with");

// Every connection from its start to its end, so that those still open when the
// server ends are freed (conn_free_all). Linked through the records themselves.
Conn *live = nullptr;

void link_live(Conn *c) {
    c->prev = nullptr;
    c->next = live;
    if (live != nullptr)
        live->prev = c;
    live = c;
}

void unlink_live(Conn *c) {
    (c->prev != nullptr ? c->prev->next : live) = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
}

void socket_readcb(evutil_socket_t fd, short what, void *arg);
void conn_writecb(bufferevent *bev, void *arg);
void listing_ready(void *arg);
void listing_end(void *arg, bool no_memory);
bool conn_end(Conn *c, short events, int err = errno);

// The end of a connection for want of memory. The loop refuses to watch a connection
// (an event_add, a bufferevent_enable that fails) only for want of memory, its own or
// the kernel's room for one more watch: that ends it the same way.
bool out_of_memory(Conn *c) {
    return conn_end(c, BEV_EVENT_ERROR, ENOMEM);
}

// Every deadline is kept by one sweep of the live connections each second, read off
// the rules' clock (clock.h), not by a time-out on each event: a time-out costs the
// loop's heap an insertion and a removal for every connection, and another pair each
// time it moves (after each write of an answer), and the loop times it on its own
// reading of the clock, which a test's driven clock does not move. The sweep runs
// while any connection lives, and ends each one whose deadline has passed, within a
// second after it: the request's while Waiting or Reading, the stall's while Sending
// (moved on by each write that makes progress), the lingering's after the answer.
event *sweeper = nullptr;

void sweep_cb(evutil_socket_t, short, void *) {
    Conn *next = nullptr;
    for (Conn *c = live; c != nullptr; c = next) {
        next = c->next;
        const bool timed = c->phase == Phase::Waiting || c->phase == Phase::Reading ||
                           c->phase == Phase::Sending || c->phase == Phase::Lingering;
        if (timed && c->deadline.passed())
            conn_end(c, (c->phase == Phase::Sending ? BEV_EVENT_WRITING : BEV_EVENT_READING) |
                            BEV_EVENT_TIMEOUT);
    }
    if (live != nullptr) {
        const timeval second = wake_after(one_second_ns);
        event_add(sweeper, &second);
    }
}

// Starts the sweep, unless it runs. False when the loop refused.
bool sweep(event_base *base) {
    if (sweeper == nullptr && (sweeper = evtimer_new(base, sweep_cb, nullptr)) == nullptr)
        return false;
    if (evtimer_pending(sweeper, nullptr))
        return true;
    const timeval second = wake_after(one_second_ns);
    return event_add(sweeper, &second) == 0;
}

// Arms the read event `ev`, which the sweep times out; one that is armed already
// stays as it is. False when the loop refused.
bool watch(event *ev) {
    return event_add(ev, nullptr) == 0;
}

// The output of a Sending connection has taken bytes: its answer has moved, and may
// stand still for stall_seconds from now.
void sent_some(evbuffer *, const evbuffer_cb_info *info, void *arg) {
    if (info->n_deleted > 0)
        static_cast<Conn *>(arg)->deadline = Deadline::in(stall_seconds);
}

// Writes what the socket takes of a freshly queued answer at once, instead of waiting
// a loop round for the socket to be reported writable: an answer that fits is done
// before the read callback returns, with no change to what the loop watches. True
// when all of it has gone.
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

// Writes what the socket of `c` takes at once of its answer, and of a listing's page
// each piece that the listing puts as the one before has gone, `pieces` of them at
// most: the next waits in the output for the loop. True when the whole answer has
// gone.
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

// A Starting or Waiting connection's first bytes have come: a bufferevent takes them,
// reading nothing itself until the request is found not to have come whole (read_on,
// which also sets how much a read may bring), and writing only what the socket has
// not taken at once (Sending). The read event stays as it was meanwhile. False when
// there is no memory for it.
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

// Gives the bufferevent of `c` its socket, before it reads or writes itself. False
// when the loop refused.
bool own_socket(Conn *c) {
    return bufferevent_getfd(c->bev) == c->fd || bufferevent_setfd(c->bev, c->fd) == 0;
}

// The bufferevent reads the rest of the request, `c->pending` bytes of it waiting
// for the rest (until the deadline, which the sweep keeps). Its reading starts before
// the read event stops, so that the socket stays registered with the loop throughout.
// False when the loop refused.
bool read_on(Conn *c) {
    // The next read brings at most read_max bytes more.
    bufferevent_setwatermark(c->bev, EV_READ, 0, c->pending + read_max);
    if (!own_socket(c))
        return false;
    if (bufferevent_get_enabled(c->bev) & EV_READ)
        return true;
    return bufferevent_enable(c->bev, EV_READ) == 0 && event_del(c->ev) == 0;
}

// The bufferevent of `c` is done with: kept for a later connection (`spare`), or freed.
void drop_stream(Conn *c, bool spare) {
    if (spare)
        give_back(c->bev);
    else
        bufferevent_free(c->bev);
    c->bev = nullptr;
}

// The Starting and Ending connections, each read once from the loop's next round
// (look_cb): a zero time-out runs after the loop has polled its sockets again, when a
// new client's request and an answered client's end have most often come. `looking`
// is the round's own list, which `to_look` swaps with so that both keep their room.
std::vector<Conn *> to_look, looking;
event *look_event = nullptr;

void look_cb(evutil_socket_t, short, void *);

// Notes `c` for the next round. False when there is no room for it.
bool look_soon(Conn *c) {
    if (look_event == nullptr &&
        (look_event = evtimer_new(event_get_base(c->ev), look_cb, nullptr)) == nullptr)
        return false;
    try {
        to_look.push_back(c);
    } catch (const std::bad_alloc &) {
        return false;
    }
    static constexpr timeval now = {0, 0};
    if (to_look.size() == 1 && event_add(look_event, &now) != 0) {
        to_look.pop_back();
        return false;
    }
    return true;
}

// Frees the record, what the loop watches for it and its socket.
void release(Conn *c) {
    unlink_live(c);
    if (c->listing != nullptr)
        listing_detach(c->listing);
    event_free(c->ev);
    if (c->bev != nullptr)
        bufferevent_free(c->bev);
    close(c->fd);
    delete c;
}

// Moves `c` into the phase `next`: the step the phase starts with, then what the loop
// watches (an answer that goes whole at once skips Sending). Returns false when `c` is
// gone: it was closed, or the phase could not be set up (for want of memory), which
// closes it too. Starting, the first phase, is the exception: when it cannot be set
// up, `c` and its socket are still the caller's. The phase is set only once what it
// watches is in place, so that a failure on the way closes what the phase before held.
// `spare` (for Ending) tells that the bufferevent may serve a later connection.
bool enter(Conn *c, Phase next, bool spare = false) {
    switch (next) {
    case Phase::Starting:
        if (!sweep(event_get_base(c->ev)))
            return false;
        if (!look_soon(c)) {
            // No room to note it: it waits, watched at once.
            if (!watch(c->ev))
                return false;
            next = Phase::Waiting;
        }
        break;
    case Phase::Waiting:
        if (!watch(c->ev))
            return out_of_memory(c);
        break;
    case Phase::Reading:
        if (!take_first_bytes(c)) {
            report_cannot_connect();
            event_base_loopbreak(event_get_base(c->ev));
            return out_of_memory(c);
        }
        break;
    case Phase::Preparing:
        // Nothing is read while the answer is prepared, as while it is sent.
        if (!own_socket(c) || bufferevent_disable(c->bev, EV_READ) != 0 || event_del(c->ev) != 0)
            return out_of_memory(c);
        break;
    case Phase::Sending: {
        // Straight from its request, with no listing behind it and no more than one
        // write's worth, an answer holds no callback in the output.
        const bool plain = c->phase == Phase::Reading && c->listing == nullptr &&
                           evbuffer_get_length(bufferevent_get_output(c->bev)) <=
                               static_cast<size_t>(send_now_max);
        if (send_answer(c, c->phase == Phase::Preparing ? 0 : pieces_now_max))
            return enter(c, Phase::Ending, plain);
        uncork(c->fd);
        // From here the deadline is the stall's, moved on by each write that makes
        // progress.
        c->deadline = Deadline::in(stall_seconds);
        if (!own_socket(c) || bufferevent_disable(c->bev, EV_READ) != 0 || event_del(c->ev) != 0 ||
            evbuffer_add_cb(bufferevent_get_output(c->bev), sent_some, c) == nullptr ||
            bufferevent_enable(c->bev, EV_WRITE) != 0)
            return out_of_memory(c);
        break;
    }
    case Phase::Ending:
        end_sending(c->fd);
        c->deadline = Deadline::in(linger_seconds);
        drop_stream(c, spare);
        if (event_del(c->ev) != 0)
            return out_of_memory(c);
        if (!look_soon(c)) {
            // No room to note it: it lingers, watched at once.
            if (!watch(c->ev))
                return out_of_memory(c);
            next = Phase::Lingering;
        }
        break;
    case Phase::Lingering:
        if (c->phase == Phase::Sending) {
            end_sending(c->fd);
            c->deadline = Deadline::in(linger_seconds);
            drop_stream(c, false);
        }
        if (!watch(c->ev))
            return out_of_memory(c);
        break;
    case Phase::Closed: release(c); return false;
    }
    c->phase = next;
    return true;
}

// The end of a connection, as the loop reported it or as the server made it: traced
// (the peer's end and a failure with their lines; an end for the deadline or the
// request cap with the banners alone), then closed. Returns false: `c` is gone.
bool conn_end(Conn *c, short events, int err) {
    trace_begin("conn_eventcb");
    if (events & BEV_EVENT_EOF)
        trace_closed();
    else if (events & BEV_EVENT_ERROR)
        trace_failed(err);
    enter(c, Phase::Closed);
    trace_end("conn_eventcb");
    return false;
}

// Whether the bytes read so far, `n` of them in `bytes`, are taken as a request now,
// `eof` telling that the peer has ended its side and `at_cap` that the connection has
// read what it may (request_max bytes or reads_max reads). A request line with a
// protocol is read on to the empty line that ends its head, however its bytes were
// cut: a request typed by hand ends with an empty line, as it does for any HTTP
// server. One without a protocol has no head, and is taken as soon as it has ended.
bool take_now(HeadScan scan, bool eof, bool at_cap) {
    switch (scan.state) {
    case HeadScan::Blank: return false;
    case HeadScan::TooLong:
    case HeadScan::Bare:
    case HeadScan::Whole: return true;
    case HeadScan::Unended: return eof;
    case HeadScan::Open: return eof || at_cap;
    }
    return true;
}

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

// What the connection has read, `fresh` bytes of it new (none at the peer's end,
// `eof`), behind the `c->pending` bytes that wait for the rest of their request: its
// first read, in `first` (terminated) and not in the input, or the whole input. Each
// read is traced as it came; a request is split and answered once it is taken (see
// take_now), and what is left of bytes that made no answered request is dropped; the
// rest of a first read goes into the input to wait for more. Bytes that never make an
// answered request do not keep a connection past its deadline, past request_max bytes
// or past reads_max reads.
void serve_input(Conn *c, const char *first, size_t fresh, bool eof) {
    evbuffer *in = bufferevent_get_input(c->bev);
    const size_t n = first != nullptr ? fresh : evbuffer_get_length(in);
    c->received += static_cast<uint32_t>(fresh);
    if (fresh > 0 && c->reads < reads_max)
        c->reads++;
    const bool at_cap = n >= request_max || c->reads >= reads_max;
    // The callback's lines are held, so that a listing that goes on from the loop
    // writes them with its own as one block; one block serves every call, so that
    // holding allocates nothing once it has grown to the longest request's.
    static TraceBlock block;
    trace_gather(&block);
    ListingOwner owner{listing_ready, listing_end, c, &block, &c->listing};
    trace_begin("conn_readcb");
    char read_text[read_max + 1];
    if (first == nullptr) {
        evbuffer_ptr from;
        evbuffer_ptr_set(in, &from, c->pending, EVBUFFER_PTR_SET);
        const ev_ssize_t got =
            evbuffer_copyout_from(in, &from, read_text, std::min(fresh, read_max));
        read_text[got > 0 ? got : 0] = '\0';
    }
    trace_request(first != nullptr ? first : read_text);

    const char *bytes =
        first != nullptr ? first : reinterpret_cast<const char *>(evbuffer_pullup(in, -1));
    bool answered = false, no_memory = bytes == nullptr && n > 0;
    HeadScan scan = {HeadScan::Blank, 0};
    if (!no_memory) {
        scan = scan_head(bytes, n);
        if (take_now(scan, eof, at_cap)) {
            const bool too_long = scan.state == HeadScan::TooLong;
            try {
                // A first read is terminated already; the input is copied to be.
                std::string copy;
                if (first == nullptr)
                    copy.assign(bytes + scan.start, n - scan.start);
                const char *text = first != nullptr ? first + scan.start : copy.c_str();
                answered = answer_text(c, text, n - scan.start, too_long, &no_memory, &owner);
            } catch (const std::bad_alloc &) {
                no_memory = true;
            }
            scan.start = n; // what made no answered request is dropped
        }
    }
    if (!answered && !no_memory) {
        if (first != nullptr)
            no_memory = !keep_input(in, first + scan.start, n - scan.start);
        else
            evbuffer_drain(in, scan.start);
        c->pending = static_cast<uint16_t>(n - scan.start);
    }
    if (!owner.pending)
        trace_end("conn_readcb");
    trace_gather(nullptr);
    trace_commit(block);

    if (no_memory)
        out_of_memory(c);
    else if (answered)
        enter(c, owner.pending ? Phase::Preparing : Phase::Sending);
    else if (eof)
        conn_end(c, BEV_EVENT_READING | BEV_EVENT_EOF);
    else if (c->deadline.passed())
        conn_end(c, BEV_EVENT_READING | BEV_EVENT_TIMEOUT);
    else if (at_cap || c->received > request_max)
        conn_end(c, BEV_EVENT_READING);
    else if (!read_on(c))
        out_of_memory(c);
}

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

// Reads what the socket of `c` holds into `buf`, read_max bytes at most, setting `*n`
// to how many (none when nothing has come). The peer's end or a failure ends the
// connection: false, `c` is gone.
bool read_socket(Conn *c, char *buf, size_t *n) {
    const ssize_t got = recv(c->fd, buf, read_max, 0);
    if (got == 0)
        return conn_end(c, BEV_EVENT_READING | BEV_EVENT_EOF);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return conn_end(c, BEV_EVENT_READING | BEV_EVENT_ERROR);
    *n = got > 0 ? static_cast<size_t>(got) : 0;
    return true;
}

// Reads the socket of `c`, Starting or Waiting, for its first bytes: the peer's end or
// a failure ends it, and bytes are served. False when nothing has come yet.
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

// The read event on the bare socket: the first bytes while Waiting, whatever the peer
// still sends while Lingering.
void socket_readcb(evutil_socket_t, short, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Waiting || c->phase == Phase::Lingering);
    if (c->phase == Phase::Waiting) {
        read_first(c);
        return;
    }
    // What the peer sends is dropped, and sending does not extend its time.
    char buf[read_max];
    size_t n = 0;
    if (read_socket(c, buf, &n) && c->deadline.passed())
        conn_end(c, BEV_EVENT_READING | BEV_EVENT_TIMEOUT);
}

// The one read of each connection that was accepted, or whose answer went, in the
// round before. A new one is served its first bytes, or waits for them, watched by its
// read event. For one whose answer has gone, the peer's end or a failure ends it; anything
// else (bytes, which are dropped, or nothing yet) leaves it lingering, watched.
void look_cb(evutil_socket_t, short, void *) {
    looking.clear();
    looking.swap(to_look);
    for (Conn *c : looking) {
        if (c->phase == Phase::Starting) {
            if (!read_first(c))
                enter(c, Phase::Waiting);
            continue;
        }
        assert(c->phase == Phase::Ending);
        char buf[read_max];
        size_t n = 0;
        if (read_socket(c, buf, &n))
            enter(c, Phase::Lingering);
    }
}

// The output has been written: the whole answer has left, unless a listing has more
// of its page to put.
void conn_writecb(bufferevent *, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Sending);
    if (send_answer(c, pieces_now_max))
        enter(c, Phase::Lingering);
}

} // namespace

bool conn_start(event_base *base, evutil_socket_t fd) {
    const Conn fresh = {
        .phase = Phase::Starting, .fd = fd, .deadline = Deadline::in(request_seconds), .ev = {}};
    auto *c = new (std::nothrow) Conn(fresh);
    if (c == nullptr)
        return false;
    c->ev = event_new(base, fd, EV_READ | EV_PERSIST, socket_readcb, c);
    if (c->ev == nullptr || !enter(c, Phase::Starting)) {
        if (c->ev != nullptr)
            event_free(c->ev);
        delete c;
        return false;
    }
    link_live(c);
    return true;
}

void conn_free_all(event_base *base) {
    while (live != nullptr)
        release(live);
    if (sweeper != nullptr)
        event_free(sweeper);
    sweeper = nullptr;
    to_look.clear();
    if (look_event != nullptr)
        event_free(look_event);
    look_event = nullptr;
    free_spare_streams();
    listings_free();
    // What the library and the answers still hold for them is freed by callbacks of
    // the loop that their freeing made active (a bufferevent's finalizer): one more
    // round, which waits for nothing, runs them.
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    next_round_free();
}

void conn_readcb(bufferevent *bev, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Reading);
    const size_t n = evbuffer_get_length(bufferevent_get_input(bev));
    if (n > c->pending)
        serve_input(c, nullptr, n - c->pending, false);
}

void conn_eventcb(bufferevent *, short events, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    // The peer's end with part of a request read: that part is answered as it stands.
    if (c->phase == Phase::Reading && (events & BEV_EVENT_EOF) && c->pending > 0)
        serve_input(c, nullptr, 0, true);
    else
        conn_end(c, events);
}
