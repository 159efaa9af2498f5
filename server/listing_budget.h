// The memory that all listings hold, and the line of those that wait for room: bytes
// and moments only, never what holds them. Whatever holds memory for listings (a
// folder's table, names shared by tables, the rows queued for a client) holds it
// through a Ticket; a ticket that asks for more than there is room for waits in line
// until the line gives it its turn.
#pragma once

#include "clock.h"
#include "intrusive_list.h"

#include <cstddef>
#include <cstdint>
#include <event2/event.h>

struct Ticket {
    // `go` is called from the loop, with `arg`, when a ticket that waited may go on:
    // it then holds what it asked for.
    explicit Ticket(void (*go)(Ticket *, void *) = nullptr, void *arg = nullptr)
        : go(go), arg(arg) {}
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;

    size_t held = 0;    // what it holds now
    size_t want = 0;    // while it waits: what it asks to hold in all
    bool small = false; // a folder of few names, which may use the reserve
    bool large = false; // what it holds counts against the large listings' share
    int64_t since = 0;  // while it waits: since when, on the rules' clock
    void (*const go)(Ticket *, void *);
    void *const arg;
    ListLink<Ticket> link; // in the line, while it waits
};

// The budget's sizes. Every listing may always start when no other holds anything,
// so that a folder of any size can be listed; a folder of few names may also use the
// reserve, so that large listings never make the small ones wait; and large tables
// together hold at most large_share, so that a few of them never make a listing of a
// middling folder wait.
inline constexpr size_t budget_bytes = 64 << 20;
inline constexpr size_t small_reserve = 8 << 20;
inline constexpr size_t large_bytes = 8 << 20;
inline constexpr size_t large_share = 36 << 20;
// A ticket that has waited this long gets the next turn that it fits, before any
// other of its kind however much less they ask; one that does not fit lets those
// that do go on meanwhile, so that a table too large for the room left never holds
// up the others.
inline constexpr int64_t oldest_first_ns = 3 * one_second_ns;

// Brings what `t` holds to `bytes`, without asking: for what is held already, or
// must be. Room that it frees is offered to the line from the loop of `base`.
void budget_hold(Ticket &t, size_t bytes, event_base *base);
// From now on what `t` holds counts against the large tables' share too.
void budget_count_as_large(Ticket &t);
// Asks for `t` to hold `want` bytes in all. True when it may at once: it then holds
// them. Otherwise it waits in line, and `t.go` is called when it may go on.
bool budget_ask(Ticket &t, size_t want, bool small, event_base *base);
// `t` holds nothing and leaves the line.
void budget_release(Ticket &t, event_base *base);
// Whether any ticket waits for room.
bool budget_waiting();
// What all tickets hold.
size_t budget_held();

// The turns of the line: the ticket that goes on next, of those waiting, at `now`, or
// null when none fits. Of those that fit: small ones first in the order they came,
// and the oldest once it has waited oldest_first_ns; then the one that asks least.
Ticket *budget_next_turn(int64_t now);

// Whether a client takes its page: progress read from a counter that only grows (the
// bytes of its page that its end has acknowledged), sampled now and then. A client is
// stopped only when the counter has not moved for stopped_ns, as long as any answer
// may stand still.
inline constexpr int64_t stopped_ns = 60 * one_second_ns;
struct Progress {
    uint64_t count = 0;
    int64_t moved = 0; // when the counter last moved, on the rules' clock
};
// Notes the counter's reading `count` at `now`. True when the client has stopped.
bool progress_stopped(Progress &p, uint64_t count, int64_t now);
