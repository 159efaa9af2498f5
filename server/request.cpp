// The request line's split and the resolution of a request path to its answer.
#include "request.h"

#include "answers.h"
#include "body.h"
#include "encoding.h"
#include "headers.h"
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
    if (short_of_resources(err))
        send_unavailable(bev);
    else
        send_error(bev, body);
    return -1;
}

// Appends `text` to a header value, with the bytes that a header line cannot hold
// as they are (controls, blanks, bytes above ASCII) percent-encoded.
void append_url(std::string &to, const char *text, size_t n) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c > ' ' && c < 0x7f) {
            to += static_cast<char>(c);
        } else {
            to += '%';
            to += digits[c >> 4];
            to += digits[c & 15];
        }
    }
}

// The answer for `folder`, as BodyFile::open found it: its listing when its resource
// path ends in "/"; else a redirect to its path with the slash, so that the listing's
// relative links lead into it. `raw` is the path as received, `query` what followed
// its "?" (null for none).
int answer_folder(bufferevent *bev, BodyFile &folder, const char *pf, const std::string &raw,
                  const char *query, bool body) {
    const size_t n = strlen(pf);
    if (n > 0 && pf[n - 1] == '/')
        return send_dir(bev, pf, body, folder.release_folder());
    // A %00 ends the decoded path, so the path sent back ends there too. The first
    // "%00" of the raw text is always one that decoding turned into a zero byte.
    std::string line = "Location: ";
    append_url(line, raw.data(), std::min(raw.find("%00"), raw.size()));
    line += '/';
    if (query != nullptr) {
        line += '?';
        append_url(line, query, strlen(query));
    }
    line += "\r\n";
    send_header_lines(bev, 301, "Moved Permanently", "text/html", 0, line.c_str());
    return 0;
}

} // namespace

void split_request(const char *text, RequestLine *line) {
    // The widths keep each token inside its field; fields the text does not reach
    // stay empty, so the count of tokens is not needed.
    sscanf(text, "%49[^ ] %4095[^ ] %31[^ \r\n]", line->method, line->path, line->protocol);
}

int response_http(bufferevent *bev, const char *method, char *path) {
    return answer_request(bev, method, path, "");
}

int answer_request(bufferevent *bev, const char *method, char *path, const char *request) {
    const bool head = strcasecmp(method, "HEAD") == 0, body = !head;
    if (!head && strcasecmp(method, "GET") != 0) {
        if (method[0] == '\0')
            return 0;
        send_status(bev, 501, "Not Implemented");
        return -1;
    }
    // The query is not part of the name (an encoded "%3F" is).
    char *query = strchr(path, '?');
    if (query != nullptr)
        *query++ = '\0';
    const std::string raw = path;
    strdecode(path, path);
    // A decoded %00 may end the text at once; the resource path is then empty.
    const char *pf = path[0] != '\0' ? path + 1 : path;
    if (strcmp(path, "/") == 0 || strcmp(path, "/.") == 0)
        pf = "./";
    trace_resource(path, pf);

    if (leaves_root(pf)) {
        send_error(bev, body);
        return -1;
    }
    BodyFile file;
    if (!file.open(pf))
        return lookup_failed(bev, body);
    if (file.is_dir())
        return answer_folder(bev, file, pf, raw, query, body);
    send_file_answer(bev, get_file_type(pf), file, asked_range(request, file.len()), body);
    return 0;
}
