// The live connections: every record from its start to its end, on the list of its
// phase (those read once from the loop's next round, those resting between two reads
// of a head, those whose answer waits for its trace, and the rest); the one place
// that changes a record's phase; the one-second sweep of their deadlines; the next
// round's look and the end of a rest; and their freeing at the end of the server.
#pragma once

#include "conn.h"

#include <event2/event.h>

// What the phases do when the lists call on them.
struct LiveHooks {
    void (*timed_out)(Conn *c); // its deadline has passed
    void (*look)(Conn *c);      // the one read of a Starting or Ending connection
    void (*rested)(Conn *c);    // a Resting connection's pause has ended
};
void live_hooks(const LiveHooks &hooks);

// Moves `c` into the phase `next`, onto that phase's list (off every list for
// Closed): the only writer of a record's phase.
void set_phase(Conn *c, Phase next);

// Starts the one-second sweep of the deadlines, unless it runs. False when the loop
// refused.
bool sweep_on(event_base *base);
// Has the connections that enter Starting or Ending read once from the loop's next
// round (next_round.h). False when the loop refused.
bool look_on(event_base *base);
// Has the loop end a rest `ms` from now, or sooner. False when the loop refused.
bool rest_on(event_base *base, uint32_t ms);
// Calls `fn` on the connections whose answer waits for its trace, in the order they
// came, until one returns false.
void each_awaiting(bool (*fn)(Conn *c));
// Calls `fn` on each Resting or Held connection.
void each_resting(void (*fn)(Conn *c));

// Frees every record with `release`, and the timers of the lists.
void live_free_all(void (*release)(Conn *c));
