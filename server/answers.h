// The answers' bytes: the header block, the content-type table, file bodies whole or
// in part and the 404 answer, queued into a connection's output.
#pragma once

#include "body.h"
#include "headers.h"

#include <cstdint>
#include <event2/bufferevent.h>

// The content type for a file name or resource path; a fixed text, never null.
const char *get_file_type(const char *name);

// Queues the five-line header block. Always returns 0.
int send_header(bufferevent *bev, int no, const char *desp, const char *type, int64_t len);
// Queues the header block with `lines` (each "Name: value\r\n", or nothing) between
// its Content-Length line and its Connection line.
void send_header_lines(bufferevent *bev, int no, const char *desp, const char *type, int64_t len,
                       const char *lines);

// Queues the 404 answer, whose body is the file "404.html"; without `body` (a HEAD
// request) only its header block. Always returns 0.
int send_error(bufferevent *bev, bool body = true);

// Queues an answer that is its status alone: the header block with type text/html
// and length 0, no body. Always returns 0.
int send_status(bufferevent *bev, int no, const char *desp);

// Queues the answer for lack of descriptors or memory: status 503, no body. Always
// returns 0.
int send_unavailable(bufferevent *bev);

// Queues exactly `len` bytes of the open file `fd` as a body, streamed from the file
// as the socket takes them. Takes ownership of `fd`. Always returns 0.
int send_file_to_http(int fd, bufferevent *bev, int64_t len);

// As send_file_to_http, for the `len` bytes from `offset` on.
void send_file_part(int fd, bufferevent *bev, int64_t offset, int64_t len);

// Queues the answer with the body of `file` and `type`: 200 with the whole body, or
// for a range of a regular file 206 with those bytes and their Content-Range, or 416
// when the range lies past its end. Without `body` (a HEAD request) the same header
// block alone. A small body is read before the head, which carries the count read.
void send_file_answer(bufferevent *bev, const char *type, BodyFile &file, ByteRange range = {},
                      bool body = true);
