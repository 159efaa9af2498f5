// Writing a queued answer at once: what the socket takes of it before the callback
// that queued it returns, and of a listing's page a few pieces more, so that an
// answer that fits goes with no change to what the loop watches.
#pragma once

#include "conn.h"

#include <event2/buffer.h>

// How long an answer may stand still while the peer reads nothing.
inline constexpr int stall_seconds = 60;
// Once this much of an answer has been written as it was queued, the rest waits for
// the loop (a single write may still take a whole socket buffer).
inline constexpr ev_ssize_t send_now_max = 64 << 10;
// How many more pieces of a listing's page are written at once, one after another
// while the socket takes them, before the loop polls again: few, so that a crowd of
// clients whose sockets all take more cannot make a round of the loop long. An answer
// that a listing prepared from the loop writes only what it queued at first: it is
// made within the slice that all listings share, and a crowd's answers must not spend
// that slice on the kernel's buffers.
inline constexpr unsigned pieces_now_max = 1;

// Writes what the socket of `c` takes at once of its answer, and of a listing's page
// each piece that the listing puts as the one before has gone, `pieces` of them at
// most: the next waits in the output for the loop. The trace's lines made so far are
// written first. True when the whole answer has gone.
bool send_answer(Conn *c, unsigned pieces);

// The output callback of a Sending connection: each write that makes progress moves
// its stall deadline stall_seconds on.
void sent_some(evbuffer *out, const evbuffer_cb_info *info, void *conn);
