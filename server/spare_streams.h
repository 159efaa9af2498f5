// Socket bufferevents whose connections no longer need them, kept for the next
// connections: one takes a new socket for much less than it costs to make and free
// one per connection.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>

// A bufferevent for the socket `fd`, or null when there is no memory for one. A kept
// one still names the socket it served last: the caller gives it `fd`
// (bufferevent_setfd) before it is to read or write itself, which an answer that goes
// whole at once never needs. It may still be reading or writing: see quiet().
bufferevent *take_stream(event_base *base, evutil_socket_t fd);

// Stops what `bev` reads and writes itself, if anything. False when the loop refused.
bool quiet(bufferevent *bev);

// `bev` is done with. Only one whose answer went whole as it was queued may come
// here: its output empty and holding no callback of an answer (a listing's, a long
// body's). It is kept, its input emptied, unless enough are kept or it cannot be
// made ready for another connection; then it is freed.
void give_back(bufferevent *bev);

// Frees every kept bufferevent, for the end of the server.
void free_spare_streams();
