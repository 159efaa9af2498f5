// How far read bytes make a request, the request line's split, the request that the
// answer code is handed, and the resolution of a request path to its answer.
#include "request.h"

#include "answers.h"
#include "body.h"
#include "encoding.h"
#include "headers.h"
#include "kept_files.h"
#include "listing.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// True when the resource path would lead out of the served directory: an absolute
// path, or one with a ".." segment.
bool leaves_root(const char *pf) {
    if (pf[0] == '/')
        return true;
    for (const char *seg = pf;;) {
        const char *end = strchrnul(seg, '/');
        if (end - seg == 2 && seg[0] == '.' && seg[1] == '.')
            return true;
        if (*end == '\0')
            return false;
        seg = end + 1;
    }
}

// A resource that cannot be looked up or opened: reported with the system's reason,
// and answered with the 404, or with the 503 when the server is short of descriptors
// or memory. Returns -1, the result of a failure that has been answered.
int lookup_failed(bufferevent *bev, bool body) {
    const int err = errno;
    report_lookup_failed();
    send_status(bev, short_of_resources(err) ? Status::ServiceUnavailable : Status::NotFound, "",
                body);
    return -1;
}

// The answer for `folder`, as BodyFile::open found it: its listing when its resource
// path ends in "/"; else a redirect to its path with the slash, so that the listing's
// relative links lead into it. `raw` is the path as received; the query of `req` is
// what followed its "?".
int answer_folder(bufferevent *bev, BodyFile &folder, const char *pf, const std::string &raw,
                  const Request &req, bool body) {
    const char *query = req.query;
    const size_t n = strlen(pf);
    if (n > 0 && pf[n - 1] == '/')
        return send_dir(bev, pf, body, folder.release_folder(), req.owner);
    // A %00 ends the decoded path, so the path sent back ends there too. The first
    // "%00" of the raw text is always one that decoding turned into a zero byte.
    std::string line = "Location: ";
    percent_encode(line, raw.data(), std::min(raw.find("%00"), raw.size()), SafeBytes::Header);
    line += '/';
    if (query != nullptr) {
        line += '?';
        percent_encode(line, query, strlen(query), SafeBytes::Header);
    }
    line += "\r\n";
    send_status(bev, Status::MovedPermanently, line.c_str());
    return 0;
}

// Copies the run of bytes at `at` up to a blank (or a CR or LF too, with
// `line_end_stops`), `width` at most, into `field`, and moves `at` past it; false
// when the run is empty.
bool take_token(const char *&at, char *field, size_t width, bool line_end_stops) {
    size_t n = 0;
    while (n < width && at[n] != '\0' && at[n] != ' ' &&
           !(line_end_stops && (at[n] == '\r' || at[n] == '\n')))
        n++;
    memcpy(field, at, n);
    field[n] = '\0';
    at += n;
    return n > 0;
}

// Moves `at` past white space, as a blank in a scan format does.
void skip_space(const char *&at) {
    while (*at == ' ' || (*at >= '\t' && *at <= '\r'))
        at++;
}

// Where the first line of the `n` bytes at `bytes` that is not empty begins (LF and
// CR LF end a line).
size_t past_empty_lines(const char *bytes, size_t n) {
    size_t start = 0;
    for (;;) {
        if (start < n && bytes[start] == '\n')
            start++;
        else if (start + 1 < n && bytes[start] == '\r' && bytes[start + 1] == '\n')
            start += 2;
        else
            return start;
    }
}

// Whether an empty line ends the head among the lines from `p` (just past the request
// line) to `end`.
bool head_ended(const char *p, const char *end) {
    for (; p < end;) {
        if (*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n'))
            return true;
        const auto *eol = static_cast<const char *>(memchr(p, '\n', end - p));
        if (eol == nullptr)
            return false;
        p = eol + 1;
    }
    return false;
}

} // namespace

HeadScan scan_head(const char *bytes, size_t n) {
    const size_t start = past_empty_lines(bytes, n);
    const char *p = bytes + start, *const end = bytes + n;
    if (p == end || (p + 1 == end && *p == '\r'))
        return {HeadScan::Blank, start};
    // The request line must end within one read's worth, or it is too long.
    const auto *eol =
        static_cast<const char *>(memchr(p, '\n', std::min<size_t>(end - p, read_max)));
    if (eol == nullptr)
        return {static_cast<size_t>(end - p) >= read_max ? HeadScan::TooLong : HeadScan::Unended,
                start};
    if (head_ended(eol + 1, end))
        return {HeadScan::Whole, start};
    // The head has not ended. A request line without a protocol has none to wait for
    // (a request typed as "GET /x" and its line end is answered there); one with a
    // protocol waits for its empty line, however its bytes were cut.
    char text[read_max + 1];
    memcpy(text, p, eol + 1 - p);
    text[eol + 1 - p] = '\0';
    RequestLine fields;
    split_request(text, &fields);
    return {fields.protocol[0] == '\0' ? HeadScan::Bare : HeadScan::Open, start};
}

void split_request(const char *text, RequestLine *line) {
    // By hand, as the scan format reads it: a scanf call costs more than the rest of
    // the request's handling in user space. Each token is the longest run, up to its
    // field's width, of bytes its set takes; an empty one ends the split, leaving it
    // and the fields after it empty. Between tokens, any white space is skipped.
    line->method[0] = line->path[0] = line->protocol[0] = '\0';
    const char *at = text;
    if (!take_token(at, line->method, sizeof line->method - 1, false))
        return;
    skip_space(at);
    if (!take_token(at, line->path, sizeof line->path - 1, false))
        return;
    skip_space(at);
    take_token(at, line->protocol, sizeof line->protocol - 1, true);
}

Request make_request(const char *method, char *path, const char *head, size_t n) {
    Request req;
    req.method = method;
    req.path = path;
    // The query is not part of the name (an encoded "%3F" is).
    if (char *query = strchr(path, '?'); query != nullptr) {
        *query++ = '\0';
        req.query = query;
    }
    req.range = range_asked(head, n);
    return req;
}

int response_http(bufferevent *bev, const char *method, char *path) {
    return answer_request(bev, make_request(method, path));
}

int answer_request(bufferevent *bev, const Request &req) {
    const bool head = strcasecmp(req.method, "HEAD") == 0, body = !head;
    if (!head && strcasecmp(req.method, "GET") != 0) {
        if (req.method[0] == '\0')
            return 0;
        send_status(bev, Status::NotImplemented);
        return -1;
    }
    char *path = req.path;
    const std::string raw = path;
    strdecode(path, path);
    // A decoded %00 may end the text at once; the resource path is then empty.
    const char *pf = path[0] != '\0' ? path + 1 : path;
    if (strcmp(path, "/") == 0 || strcmp(path, "/.") == 0)
        pf = "./";
    trace_resource(path, pf);

    if (leaves_root(pf)) {
        send_status(bev, Status::NotFound, "", body);
        return -1;
    }
    BodyFile file;
    if (!open_body(file, pf))
        return lookup_failed(bev, body);
    if (file.is_dir())
        return answer_folder(bev, file, pf, raw, req, body);
    send_file_answer(bev, get_file_type(pf), file, byte_range(req.range, file.len()), body);
    return 0;
}
