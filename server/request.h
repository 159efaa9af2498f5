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

// Decodes `path` in place and queues the answer for it on `bev`. Returns 0 after a
// file or directory answer (or for a method other than GET, which gets nothing), -1
// after a 404 answer.
int response_http(bufferevent *bev, const char *method, char *path);
