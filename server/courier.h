// Request handling for pagewell, as the entry and the tests see it: the callbacks
// that the entry registers, and the operations that turn a request into an answer
// queued on its connection. Everything runs on the event loop's one thread.
//
// The handling is split by concern, each module including only those below it:
//   listener      accepting, the accept pause, the interrupt signal
//   connection    a connection's phases and callbacks, entered in one function
//   conn          a connection's record, shared by the rooms that carry it
//   reading       a connection's reads, each traced and judged by the intake
//   intake        when a head's bytes are taken, its caps and the pauses of a slow one
//   sending       an answer written as it is queued, and its progress
//   live_list     the live connections by phase, the sweep, the look, their freeing
//   deadline      the monotonic clock and connections' deadlines on it
//   spare_streams the bufferevents of ended connections, kept for the next ones
//   tcp           the socket options and calls a connection lives under
//   request       the request line's split, the method, resolution of its path
//   listing       a request's listing from its request to its page's last piece
//   page_table    a folder's looked-up entries, shared while the folder is unchanged
//   page_cursor   one client's place in a table, written a piece at a time
//   listing_budget the bytes that listings hold, and the line of those that wait
//   listing_trace a listing's trace block, written a slice at a time
//   next_round    work run from the loop's next rounds within one shared slice
//   intrusive_list a list threaded through the records it holds
//   listing_page  the bytes of a listing page: its pieces, rows and their lengths
//   folder_names  a folder's sorted names, kept while its status is unchanged
//   time_text     the listing's time text, by arithmetic within the day
//   answers       the header block, content types, file bodies, the 404 answer
//   kept_files    small files' bytes kept across requests while unchanged
//   body          opening body files
//   writer        text written into a buffer
//   encoding      percent decoding and encoding, HTML character references
//   headers       a request's header lines and the byte range they ask for
//   trace         the trace on standard output and the reports on standard error
//   trace_echo    a client's text escaped in the trace's lines
//   trace_sink    both streams carried to their descriptors without blocking
//   trace_fd      one descriptor of a stream, written without blocking
//   same_time     whether two status times are one moment
//   clock         the clocks that the time rules and the settles read, which a
//                 test may drive by hand
#pragma once

#include "answers.h"
#include "connection.h"
#include "encoding.h"
#include "headers.h"
#include "kept_files.h"
#include "listing.h"
#include "request.h"
#include "tcp.h"

#include <event2/listener.h>
#include <sys/socket.h>

// Callbacks of the listener and the SIGINT event; they take the event base as user
// data.
void listener_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *sa, int socklen,
                 void *user_data);
// Accepting failed for want of a resource (descriptors, memory): accepting pauses for
// a short while instead of failing again at once, so that the loop does not spin
// while the open connections are served and free theirs. Said once on stderr.
void listener_errorcb(evconnlistener *listener, void *user_data);
void signal_cb(evutil_socket_t sig, short events, void *user_data);
