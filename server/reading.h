// A connection's reads: its socket's first bytes, read by hand, and what its
// bufferevent reads after them, each read traced as it came and judged by the intake
// (intake.h); a request is split and answered once the intake takes it.
#pragma once

#include "conn.h"

#include <cstddef>

// Gives the bufferevent of `c` its socket, before it reads or writes itself. False
// when the loop refused.
bool own_socket(Conn *c);
// A Starting or Waiting connection's first bytes have come: a bufferevent takes them,
// reading nothing itself until the request is found not to have come whole, and
// writing only what the socket has not taken at once. The read event stays as it
// was meanwhile. False when there is no memory for it.
bool take_first_bytes(Conn *c);
// The bufferevent reads the rest of the request, at most read_max bytes more a read.
// Its reading starts before the read event stops, so that the socket stays
// registered with the loop throughout. False when the loop refused.
bool read_on(Conn *c);

// Reads what the socket of `c` holds into `buf`, read_max bytes at most, setting `*n`
// to how many (none when nothing has come). The peer's end or a failure ends the
// connection: false, `c` is gone.
bool read_socket(Conn *c, char *buf, size_t *n);
// Reads the socket of `c`, Starting or Waiting, for its first bytes: the peer's end or
// a failure ends it, and bytes are served. False when nothing has come yet.
bool read_first(Conn *c);
// What the connection has read, `fresh` bytes of it new (none at the peer's end,
// `eof`), behind the bytes that wait for the rest of their request: its first read,
// in `first` (terminated) and not in the input, or the whole input. A request taken
// is answered; what is left of bytes that made no answered request is dropped; the
// rest waits in the input for more, read at once or after a pause (Resting). Bytes
// that never make an answered request do not keep a connection past its deadline or
// the intake's caps.
void serve_input(Conn *c, const char *first, size_t fresh, bool eof);

// The one read of a connection that was accepted, or whose answer went, in the round
// before. A new one is served its first bytes, or waits for them, watched by its read
// event (held, unwatched, while the trace holds all it may). For one whose answer has
// gone, the peer's end or a failure ends it; anything else (bytes, which are dropped,
// or nothing yet) leaves it lingering, watched.
void look(Conn *c);
// A pause between two reads of a head is over; while the trace holds all it may, the
// connection reads on only once the trace's lines have gone.
void rested(Conn *c);
// The read event on the bare socket: the first bytes while Waiting, whatever the peer
// still sends while Lingering (dropped: sending does not extend its time).
void socket_readcb(evutil_socket_t fd, short what, void *conn);
