// The answers' bytes: the header block, the content-type table, file bodies whole or
// in part, and every answer that is a status (the 404 among them), queued into a
// connection's output.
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

// The answers that are a status rather than a resource, in the order of their rows
// in the table of statuses.
enum class Status : uint8_t {
    MovedPermanently,    // 301, with a Location line
    NotFound,            // 404, whose body is the file "404.html"
    UriTooLong,          // 414
    RangeNotSatisfiable, // 416, with a Content-Range line
    NotImplemented,      // 501
    ServiceUnavailable,  // 503: the server is short of descriptors or memory
};

// Queues the answer for `status`, with `lines` (each "Name: value\r\n", or nothing)
// in its header block: type text/html, length 0 and no body. The 404 carries the
// page "404.html" (length 0 when it cannot be opened, the 503 when that is for want
// of descriptors or memory). Without `body` (a HEAD request) the header block alone.
// Always returns 0.
int send_status(bufferevent *bev, Status status, const char *lines = "", bool body = true);

inline int send_unavailable(bufferevent *bev) {
    return send_status(bev, Status::ServiceUnavailable);
}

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
