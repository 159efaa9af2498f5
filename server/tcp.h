// The TCP options and calls a connection's socket lives under: the depth of the
// listen queue, the cork that accepted sockets inherit from the listening one and
// that an answer sent in pieces takes off, and the end of the sending side.
// Each is a call the kernel may refuse without harm, so none reports a failure.
#pragma once

#include <event2/util.h>

// Makes the listen queue of `listening` as deep as the system allows: a burst of
// connections larger than the library's default queue would otherwise be dropped and
// wait out the clients' retransmission of their first packet, a second or more.
void deepen_queue(evutil_socket_t listening);

// Corks the listening socket `listening`, so that each accepted socket starts corked:
// an answer's last partial segment waits for the end of the sending side and leaves
// with the FIN, a packet fewer (and the peer's handling of it) for every connection.
void cork_accepted(evutil_socket_t listening);

// Takes the cork off `fd`, so that an answer that did not go at once streams with
// every segment sent as it is full: corked, the last partial segment of each write
// would wait for the next write.
void uncork(evutil_socket_t fd);

// Shuts the sending side of `fd` down: the peer learns that its answer is whole, while
// the socket still reads what the peer sends until its own end.
void end_sending(evutil_socket_t fd);
