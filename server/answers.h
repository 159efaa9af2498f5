// The answers' bytes: the header block, the content-type table, file bodies and the
// 404 answer, queued into a connection's output.
#pragma once

#include "body.h"

#include <cstdint>
#include <event2/bufferevent.h>

// The content type for a file name or resource path; a fixed text, never null.
const char *get_file_type(const char *name);

// Queues the five-line header block. Always returns 0.
int send_header(bufferevent *bev, int no, const char *desp, const char *type, int64_t len);

// Queues the 404 answer, whose body is the file "404.html". Always returns 0.
int send_error(bufferevent *bev);

// Queues exactly `len` bytes of the open file `fd` as a body, streamed from the file
// as the socket takes them. Takes ownership of `fd`. Always returns 0.
int send_file_to_http(int fd, bufferevent *bev, int64_t len);

// Queues an answer that is its status alone: the header block with type text/html
// and length 0, no body. Always returns 0.
int send_status(bufferevent *bev, int no, const char *desp);

// Queues the answer for lack of descriptors or memory: status 503, no body. Always
// returns 0.
int send_unavailable(bufferevent *bev);

// Queues the header block with status `no` and `desp` and the type `type`, and the
// bytes of the open regular file `file`. A small body is read first and the head
// carries the count that was read.
void send_file_answer(bufferevent *bev, int no, const char *desp, const char *type, BodyFile &file);
