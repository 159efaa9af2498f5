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

// Queues the header block of a 200 answer with `type` and the body of `file`.
void send_file_answer(bufferevent *bev, const char *type, BodyFile &file);
