// A connection's phases and the callbacks that move it through them. enter() is the
// one way from a phase to the next: it runs the named step that sets the phase up
// (what the loop watches, the write of an answer at once, the end of the sending
// side), and a step may lead on to another phase, which enter() then sets up in turn:
//
//   phase          what the loop watches                 ends with
//   Starting       nothing: the new socket is read once  its first bytes (Reading), its
//                  from the loop's next round            end or a failure (Closed);
//                                                        nothing yet (Waiting)
//   Waiting        a read event on the bare socket,      its first bytes (Reading), its
//                  until the request deadline            end, a failure or the deadline
//   Held           nothing: while the trace holds all    the trace's lines out (Waiting);
//                  it may behind a block, the first      the deadline
//                  bytes wait in the kernel
//   Reading        the first bytes are served (the read  an answered request (Sending,
//                  event armed if it was Waiting); a     or AwaitingTrace); a pause
//                  request that has not come whole is    (Resting); the deadline or the
//                  read on by the bufferevent until its  intake's caps (Closed); its end
//                  head has come                         or a failure
//   Resting        nothing: a head that comes in tiny    the pause's end, once the trace
//                  pieces pauses between its reads, and  holds no more than it may
//                  any while the trace holds all it may  (Reading); the deadline
//   Preparing      nothing: a listing is prepared from   its answer queued (Sending); no
//                  the loop (or waits for room), and     memory for it, or its place
//                  its answer is queued when it is done  given to others (Closed)
//   AwaitingTrace  nothing: its answer waits until its   its lines out (Sending)
//                  trace lines have left (trace_out)
//   Sending        the bufferevent writes the answer     the whole answer sent
//                  (no reading: nothing is buffered;     (Lingering); its end or a
//                  60 s without progress ends it)        failure, or the stall
//   Ending         sending side shut down, after an      the peer's end or a failure
//                  answer that went whole at once;       (Closed); anything else, or
//                  nothing: the socket is read once      nothing (Lingering)
//                  from the loop's next round
//   Lingering      sending side shut down; a read event  the peer's end, a failure, or
//                  on the socket drops what comes, 5 s   5 s after the answer
//   Closed         nothing: the record, its events and its socket are freed
//
// A connection costs only its socket, its record and one read event while it waits
// for its first bytes and after its answer: the bufferevent lives from the first
// bytes to the end of the answer (then kept for a later connection when the answer
// went whole at once). A new socket is read once from the loop's next round, by when
// its request has most often come, and watched only when it has not; a request that
// comes whole in its first read, as nearly all do, is answered at once; once the
// answer has gone whole, the socket is read once more from the next round, by when
// the client's end has most often come. Every end of a connection is traced by
// conn_end, whether the loop reported it or the server made it.
#include "connection.h"

#include "conn.h"
#include "listing.h"
#include "live_list.h"
#include "next_round.h"
#include "reading.h"
#include "sending.h"
#include "spare_streams.h"
#include "tcp.h"
#include "trace.h"

#include <cassert>
#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long a connection may take to send its request, and how long a peer may keep
// its side open once its answer has been sent in full.
constexpr int request_seconds = 60;
constexpr int linger_seconds = 5;

// Arms the read event `ev`; one that is armed already stays as it is. False when the
// loop refused.
bool watch(event *ev) {
    return event_add(ev, nullptr) == 0;
}

// Neither the bufferevent nor the read event of `c` reads. False when the loop refused.
bool read_nothing(Conn *c) {
    return own_socket(c) && bufferevent_disable(c->bev, EV_READ) == 0 && event_del(c->ev) == 0;
}

// The bufferevent of `c` is done with: kept for a later connection (`spare`), or freed.
void drop_stream(Conn *c, bool spare) {
    if (spare)
        give_back(c->bev);
    else
        bufferevent_free(c->bev);
    c->bev = nullptr;
}

// The steps that set each phase up. Each returns the phase it has set up; another,
// which enter() sets up next; or Closed when the loop or the memory refused.

Phase start_waiting(Conn *c) {
    return watch(c->ev) ? Phase::Waiting : Phase::Closed;
}

Phase start_held(Conn *c) {
    return event_del(c->ev) == 0 ? Phase::Held : Phase::Closed;
}

Phase start_reading(Conn *c) {
    if (c->bev != nullptr)
        return read_on(c) ? Phase::Reading : Phase::Closed;
    if (take_first_bytes(c))
        return Phase::Reading;
    report_cannot_connect();
    event_base_loopbreak(event_get_base(c->ev));
    return Phase::Closed;
}

Phase start_resting(Conn *c) {
    const bool ok = read_nothing(c) && rest_on(event_get_base(c->ev), c->intake.rest_left());
    return ok ? Phase::Resting : Phase::Closed;
}

// Nothing is read while the answer is prepared, or waits for its trace, as while it
// is sent.
Phase start_quiet(Conn *c, Phase next) {
    if (next == Phase::AwaitingTrace)
        c->trace_mark = static_cast<uint32_t>(trace_made());
    return read_nothing(c) ? next : Phase::Closed;
}

Phase start_sending(Conn *c, bool *spare) {
    // Straight from its request, with no listing behind it and no more than one
    // write's worth, an answer holds no callback in the output.
    *spare =
        (c->phase == Phase::Reading || c->phase == Phase::AwaitingTrace) && c->listing == nullptr &&
        evbuffer_get_length(bufferevent_get_output(c->bev)) <= static_cast<size_t>(send_now_max);
    if (send_answer(c, c->phase == Phase::Preparing ? 0 : pieces_now_max))
        return Phase::Ending;
    uncork(c->fd);
    // From here the deadline is the stall's, moved on by each write that makes progress.
    c->deadline = Deadline::in(stall_seconds);
    if (!read_nothing(c) ||
        evbuffer_add_cb(bufferevent_get_output(c->bev), sent_some, c) == nullptr ||
        bufferevent_enable(c->bev, EV_WRITE) != 0)
        return Phase::Closed;
    return Phase::Sending;
}

// Shuts the sending side down after the whole answer, and lets the bufferevent go.
void answer_gone(Conn *c, bool spare) {
    end_sending(c->fd);
    c->deadline = Deadline::in(linger_seconds);
    drop_stream(c, spare);
}

Phase start_ending(Conn *c, bool spare) {
    answer_gone(c, spare);
    if (event_del(c->ev) != 0)
        return Phase::Closed;
    // No room to note it for the next round: it lingers, watched at once.
    return look_on(event_get_base(c->ev)) ? Phase::Ending : Phase::Lingering;
}

Phase start_lingering(Conn *c) {
    if (c->bev != nullptr)
        answer_gone(c, false);
    return watch(c->ev) ? Phase::Lingering : Phase::Closed;
}

Phase set_up(Conn *c, Phase next, bool *spare) {
    switch (next) {
    case Phase::Starting: return Phase::Closed; // conn_start's own
    case Phase::Waiting: return start_waiting(c);
    case Phase::Held: return start_held(c);
    case Phase::Reading: return start_reading(c);
    case Phase::Resting: return start_resting(c);
    case Phase::Preparing:
    case Phase::AwaitingTrace: return start_quiet(c, next);
    case Phase::Sending: return start_sending(c, spare);
    case Phase::Ending: return start_ending(c, *spare);
    case Phase::Lingering: return start_lingering(c);
    case Phase::Closed: break;
    }
    return Phase::Closed;
}

// Frees the record, what the loop watches for it and its socket.
void release(Conn *c) {
    set_phase(c, Phase::Closed);
    if (c->listing != nullptr)
        listing_detach(c->listing);
    event_free(c->ev);
    if (c->bev != nullptr)
        bufferevent_free(c->bev);
    close(c->fd);
    delete c;
}

} // namespace

bool conn_end(Conn *c, short events, int err) {
    trace_begin("conn_eventcb");
    if (events & BEV_EVENT_EOF)
        trace_closed();
    else if (events & BEV_EVENT_ERROR)
        trace_failed(err);
    release(c);
    trace_end("conn_eventcb");
    return false;
}

bool out_of_memory(Conn *c) {
    return conn_end(c, BEV_EVENT_ERROR, ENOMEM);
}

bool enter(Conn *c, Phase next) {
    bool spare = false;
    for (;;) {
        const Phase got = set_up(c, next, &spare);
        if (got == Phase::Closed)
            return out_of_memory(c);
        if (got == next)
            break;
        next = got;
    }
    set_phase(c, next);
    return true;
}

namespace {

// A deadline has passed: the request's, the stall's or the lingering's.
void timed_out(Conn *c) {
    conn_end(c, (c->phase == Phase::Sending ? BEV_EVENT_WRITING : BEV_EVENT_READING) |
                    BEV_EVENT_TIMEOUT);
}

// An answer whose trace lines have all left is sent. False for the first that waits
// still: those after it wait on later lines.
bool send_if_out(Conn *c) {
    const uint64_t made = trace_made();
    const uint64_t mark = made - static_cast<uint32_t>(static_cast<uint32_t>(made) - c->trace_mark);
    if (!trace_out(mark))
        return false;
    enter(c, Phase::Sending);
    return true;
}

// The trace's hook: lines held behind a block have gone. The answers whose lines are
// out are sent, in the order they came; the connections held while the trace held
// all it may read again.
void lines_out() {
    each_awaiting(send_if_out);
    each_resting([](Conn *c) {
        if (c->phase == Phase::Held && !trace_held_full())
            enter(c, Phase::Waiting);
        else if (c->phase == Phase::Resting && c->intake.rested())
            rested(c);
    });
}

} // namespace

void conn_writecb(bufferevent *, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    assert(c->phase == Phase::Sending);
    if (send_answer(c, pieces_now_max))
        enter(c, Phase::Lingering);
}

bool conn_start(event_base *base, evutil_socket_t fd) {
    static bool hooked = false;
    if (!hooked) {
        live_hooks({timed_out, look, rested});
        trace_on_out(lines_out);
        hooked = true;
    }
    const Conn fresh = {.phase = Phase::Starting,
                        .intake = {},
                        .fd = fd,
                        .deadline = Deadline::in(request_seconds),
                        .ev = nullptr,
                        .bev = nullptr,
                        .listing = nullptr,
                        .link = {}};
    auto *c = new (std::nothrow) Conn(fresh);
    if (c == nullptr)
        return false;
    c->ev = event_new(base, fd, EV_READ | EV_PERSIST, socket_readcb, c);
    // Read once from the loop's next round; with no room to note it, it waits, watched
    // at once. When it cannot be set up, `c` and its socket are still the caller's.
    bool ok = c->ev != nullptr && sweep_on(base);
    Phase first = Phase::Starting;
    if (ok && !look_on(base)) {
        ok = watch(c->ev);
        first = Phase::Waiting;
    }
    if (!ok) {
        if (c->ev != nullptr)
            event_free(c->ev);
        delete c;
        return false;
    }
    set_phase(c, first);
    return true;
}

void conn_free_all(event_base *base) {
    live_free_all(release);
    free_spare_streams();
    listings_free();
    // What the library and the answers still hold for them is freed by callbacks of
    // the loop that their freeing made active (a bufferevent's finalizer): one more
    // round, which waits for nothing, runs them.
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    next_round_free();
}

void conn_eventcb(bufferevent *, short events, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    // The peer's end with part of a request read: that part is answered as it stands.
    if (c->phase == Phase::Reading && (events & BEV_EVENT_EOF) && c->intake.pending > 0)
        serve_input(c, nullptr, 0, true);
    else
        conn_end(c, events);
}
