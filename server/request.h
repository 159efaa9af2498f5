// A request: the split of its request line into method, path and protocol, and the
// resolution of its path inside the served directory (the working directory) to an
// answer queued on the connection.
#pragma once

#include <event2/bufferevent.h>

// The fields of a request line, each terminated within its buffer; a field that the
// text does not reach is empty.
struct RequestLine {
    char method[50] = {};
    char path[4096] = {};
    char protocol[32] = {};
};

// Splits `text` as the scan format "%[^ ] %[^ ] %[^ \r\n]" does, each token cut to
// its field.
void split_request(const char *text, RequestLine *line);

// Answers a request with the method `method` and the path token `path`, which it
// rewrites, on `bev`; `request` is the received text from its request line on, whose
// header lines may ask for a byte range of a file. GET and HEAD (in any case) look the
// path up: the query after its first "?" is cut off, the rest decoded in place, and a
// folder asked for without its trailing slash is redirected to it. HEAD gets the
// header block that GET gets and no body. An empty method gets nothing; any other
// gets 501. Returns -1 after a 404 or 501 answer, else 0.
int answer_request(bufferevent *bev, const char *method, char *path, const char *request);

// answer_request for a request without header lines.
int response_http(bufferevent *bev, const char *method, char *path);
