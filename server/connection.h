// A connection's life, from its accepted socket to its end: one record per connection
// holding its phase, and the callbacks that move it from one phase to the next.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>

// Starts serving the accepted socket `fd`, which the connection owns from then on.
// False when the connection cannot be set up; the socket then stays the caller's.
bool conn_start(event_base *base, evutil_socket_t fd);

// Frees every connection still open, silently (nothing is traced), with what the loop
// watches for each and its socket, and what is kept of ended ones for later ones; for
// the end of the server, once its loop has ended and the listener is gone, before
// `base` is freed.
void conn_free_all(event_base *base);

// The callbacks of a connection's bufferevent, whose user data is the connection.
void conn_readcb(bufferevent *bev, void *conn);
void conn_eventcb(bufferevent *bev, short events, void *conn);
