// Request handling for pagewell: the event callbacks that drive each connection and
// the operations that turn a request path into an answer queued on that connection.
// Everything runs on the event loop's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <sys/socket.h>

// Event callbacks. listener_cb and signal_cb take the event base as user data.
void listener_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *sa, int socklen,
                 void *user_data);
// Accepting failed for want of a resource (descriptors, memory): accepting pauses for
// a short while instead of failing again at once, so that the loop does not spin
// while the open connections are served and free theirs. Said once on stderr.
void listener_errorcb(evconnlistener *listener, void *user_data);
void conn_readcb(bufferevent *bev, void *user_data);
void conn_eventcb(bufferevent *bev, short events, void *user_data);
void signal_cb(evutil_socket_t sig, short events, void *user_data);

// Decodes `path` in place and queues the answer for it on `bev`. Returns 0 after a
// file or directory answer (or for a method other than GET, which gets nothing), -1
// after a 404 answer.
int response_http(bufferevent *bev, const char *method, char *path);

// The content type for a file name or resource path; a fixed text, never null.
const char *get_file_type(const char *name);

// Queues the five-line header block. Always returns 0.
int send_header(bufferevent *bev, int no, const char *desp, const char *type, int64_t len);

// Queues the 404 answer, whose body is the file "404.html". Always returns 0.
int send_error(bufferevent *bev);

// Queues exactly `len` bytes of the open file `fd` as a body, streamed from the file
// as the socket takes them. Takes ownership of `fd`. Always returns 0.
int send_file_to_http(int fd, bufferevent *bev, int64_t len);

// A small file that has been served keeps its descriptor open (a few files at most)
// while its path still names it unchanged, so that serving it again needs no open.
// Closes those descriptors.
void close_kept_files();

// Queues the listing page of the directory `dirname` (a resource path such as "./"
// or "docs/"). The header block is the caller's. Always returns 0.
int send_dir(bufferevent *bev, const char *dirname);

// Percent-decodes `from` into `to`; `to` may be `from`, the result is never longer.
void strdecode(char *to, const char *from);
// The value of a hexadecimal digit, 0 for any other character.
int hexit(int c);
// Percent-encodes `from` into `to` of `tosize` bytes; always terminated within them,
// dropping what does not fit.
void strencode(char *to, size_t tosize, const char *from);
