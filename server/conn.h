// A connection's record, shared by the rooms that carry it: its phase, the intake of
// its request, its deadline, what the loop watches for it and its listing. The phases
// (connection.cpp) write it; its phase changes only through set_phase (live_list).
#pragma once

#include "deadline.h"
#include "intake.h"
#include "intrusive_list.h"

#include <cerrno>
#include <cstdint>
#include <event2/bufferevent.h>
#include <event2/event.h>

struct Listing;

// What the loop watches in each phase, and how each ends, is told at the top of
// connection.cpp.
enum class Phase : uint8_t {
    Starting,
    Waiting,
    Held,
    Reading,
    Resting,
    Preparing,
    AwaitingTrace,
    Sending,
    Ending,
    Lingering,
    Closed
};

struct Conn {
    Phase phase;
    union {
        Intake intake;       // from the start until its request is taken
        uint32_t trace_mark; // while AwaitingTrace: the low half of trace_made()
    };
    evutil_socket_t fd;
    Deadline deadline;
    // What the loop watches, as the phase says: the read event on the bare socket,
    // from the start to the end, armed while Waiting and Lingering and while the
    // first bytes are served; the bufferevent from the first bytes to the end of the
    // answer, reading only for a request that has not come whole.
    event *ev;
    bufferevent *bev;
    // The listing that answers it, from its request until the listing has put the
    // last piece of its page (the listing clears it) or the connection ends first.
    Listing *listing;
    // On the list of its phase (live_list), from its start to its end.
    ListLink<Conn> link;
};
// 24 bytes of state, 16 of what the loop watches, 8 for its listing, 24 of its link:
// with malloc's header, the 80 bytes of the chunk that holds it.
static_assert(sizeof(Conn) == 72, "a waiting connection costs its record");
static_assert(request_max - 1 <= UINT16_MAX, "pending holds what a request may wait with");

// The moves between phases, which connection.cpp makes (see its top).
// Moves `c` into the phase `next`, after the steps that set it up. False when `c` is
// gone: a step failed for want of memory, which ends it.
bool enter(Conn *c, Phase next);
// The end of a connection, as the loop reported it (`events`, and `err` for a
// failure) or as the server made it: traced, then freed. Returns false: `c` is gone.
bool conn_end(Conn *c, short events, int err = errno);
// The end of a connection for want of memory. The loop refuses to watch a connection
// (an event_add, a bufferevent_enable that fails) only for want of memory, its own or
// the kernel's room for one more watch: that ends it the same way.
bool out_of_memory(Conn *c);
// The output callback of a connection's bufferevent.
void conn_writecb(bufferevent *bev, void *conn);
