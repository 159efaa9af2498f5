// A request: how far the bytes read on a connection make one, the split of its request
// line into method, path and protocol, the request the answer code is handed (parsed
// once from its head), and the resolution of its path inside the served directory
// (the working directory) to an answer queued on the connection.
#pragma once

#include "headers.h"

#include <cstddef>
#include <event2/bufferevent.h>

struct ListingOwner;

// One read's worth of request text; a request line that has not ended within this
// many bytes is too long to be served.
inline constexpr size_t read_max = 4096;

// How far `n` bytes read on a connection make a request. Empty lines before the
// request line are skipped: `start` is where the request line begins.
struct HeadScan {
    enum State {
        Blank,   // nothing yet but empty lines (and maybe the CR of one more)
        Unended, // the request line has not ended
        TooLong, // nor within read_max bytes
        Bare,    // the request line has ended, and has no protocol: it has no head
        Open,    // the request line has ended, with a protocol, and its head has not
        Whole    // the empty line that ends the head is there
    };
    State state;
    size_t start;
};
HeadScan scan_head(const char *bytes, size_t n);

// The fields of a request line, each terminated within its buffer; a field that the
// text does not reach is empty. split_request sets every field, so a line made for it
// is left as it comes (clearing its 4 KiB for every request would cost more than the
// split itself).
struct RequestLine {
    char method[50];
    char path[4096];
    char protocol[32];
};

// Splits `text` as the scan format "%49[^ ] %4095[^ ] %31[^ \r\n]" does, each token
// cut to its field.
void split_request(const char *text, RequestLine *line);

// A request as the answer code sees it.
struct Request {
    const char *method = "";
    char *path = nullptr;        // without its query; resolution decodes it in place
    const char *query = nullptr; // what followed the path's first "?", null for none
    AskedRange range;            // what its Range header asks for
    // The connection that a listing answer may follow on from the loop; null: every
    // answer is queued before answer_request returns.
    ListingOwner *owner = nullptr;
};

// The request of `method` and the path token `path`, whose head is the `n` bytes of
// `head` from the request line on (none for a request without header lines): `path`
// is cut at its first "?", which the query follows.
Request make_request(const char *method, char *path, const char *head = "", size_t n = 0);

// Answers `req` on `bev`. GET and HEAD (in any case) look the path up: it is decoded
// in place, and a folder asked for without its trailing slash is redirected to it.
// HEAD gets the header block that GET gets and no body. An empty method gets nothing;
// any other gets 501. Returns -1 after a 404 or 501 answer, else 0.
int answer_request(bufferevent *bev, const Request &req);

// answer_request for a request without header lines.
int response_http(bufferevent *bev, const char *method, char *path);
