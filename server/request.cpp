// The request line's split and the resolution of a request path to its answer.
#include "request.h"

#include "answers.h"
#include "body.h"
#include "encoding.h"
#include "listing.h"
#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
int lookup_failed(bufferevent *bev) {
    const int err = errno;
    report_lookup_failed();
    if (short_of_resources(err))
        send_unavailable(bev);
    else
        send_error(bev);
    return -1;
}

} // namespace

void split_request(const char *text, RequestLine *line) {
    // The widths keep each token inside its field; fields the text does not reach
    // stay empty, so the count of tokens is not needed.
    sscanf(text, "%49[^ ] %4095[^ ] %31[^ \r\n]", line->method, line->path, line->protocol);
}

int response_http(bufferevent *bev, const char *method, char *path) {
    if (strcasecmp(method, "GET") != 0)
        return 0;
    strdecode(path, path);
    // A decoded %00 may end the text at once; the resource path is then empty.
    const char *pf = path[0] != '\0' ? path + 1 : path;
    if (strcmp(path, "/") == 0 || strcmp(path, "/.") == 0)
        pf = "./";
    trace_resource(path, pf);

    if (leaves_root(pf)) {
        send_error(bev);
        return -1;
    }
    BodyFile file;
    if (!file.open(pf))
        return lookup_failed(bev);
    if (file.is_dir())
        return send_dir(bev, pf);
    send_file_answer(bev, 200, "OK", get_file_type(pf), file);
    return 0;
}
