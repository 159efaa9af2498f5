// The header block, the content-type table, file bodies whole or in part, and the 404
// answer.
#include "answers.h"

#include "writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <event2/buffer.h>
#include <new>
#include <unistd.h>

namespace {

constexpr char plain_type[] = "text/plain; charset=utf-8";

struct FileType {
    const char *ext;
    const char *type;
};

// Tried in this order; the first equal extension decides.
constexpr FileType file_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".css", "text/css"},
    {".au", "audio/basic"},
    {".wav", "audio/wav"},
    {".avi", "video/x-msvideo"},
    {".mov", "video/quicktime"},
    {".qt", "video/quicktime"},
    {".mpeg", "video/mpeg"},
    {".mpe", "video/mpeg"},
    {".vrml", "model/vrml"},
    {".wrl", "model/vrml"},
    {".midi", "audio/midi"},
    {".mid", "audio/midi"},
    {".mp3", "audio/mpeg"},
    {".ogg", "application/ogg"},
    {".pac", "application/x-ns-proxy-autoconfig"},
    // What browsers and tools need beyond the rows above: a module script or a web
    // font is refused under another type, an image or a document is not shown.
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".xml", "application/xml"},
    {".csv", "text/csv"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
};

// Bodies up to this size are copied into the answer rather than streamed from the file.
constexpr int64_t small_body_max = 16 << 10;

// Copies a small body of `len` bytes from `offset` on in the file `fd` behind the
// head, so that both leave in one write. A file that has shrunk gives what it still
// holds.
void copy_body(evbuffer *out, int fd, int64_t offset, int64_t len) {
    evbuffer_iovec vec;
    if (evbuffer_reserve_space(out, len, &vec, 1) != 1)
        throw std::bad_alloc();
    ssize_t got = pread(fd, vec.iov_base, static_cast<size_t>(len), offset);
    vec.iov_len = got > 0 ? static_cast<size_t>(got) : 0;
    evbuffer_commit_space(out, &vec, 1);
}

// Reads up to `len` bytes from `offset` on in `file` before anything of the answer is
// queued, so that the head can carry the count that was read: a file may hold less
// than its status says, or shrink meanwhile. Returns that count.
size_t read_small(BodyFile &file, int64_t offset, int64_t len, char (&buf)[small_body_max]) {
    ssize_t got = pread(file.fd(), buf, static_cast<size_t>(len), offset);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void add_bytes(bufferevent *bev, const char *bytes, size_t n) {
    if (evbuffer_add(bufferevent_get_output(bev), bytes, n) != 0)
        throw std::bad_alloc();
}

bool is_small(int64_t len) {
    return len > 0 && len <= small_body_max;
}

// The whole of `file` under the status `no` and `desp`.
void send_whole(bufferevent *bev, int no, const char *desp, const char *type, BodyFile &file,
                bool body) {
    if (is_small(file.len())) {
        char buf[small_body_max];
        size_t n = read_small(file, 0, file.len(), buf);
        send_header(bev, no, desp, type, static_cast<int64_t>(n));
        if (body)
            add_bytes(bev, buf, n);
        return;
    }
    send_header(bev, no, desp, type, file.len());
    if (body)
        send_file_to_http(file.release(), bev, file.len());
}

} // namespace

const char *get_file_type(const char *name) {
    const char *dot = strrchr(name, '.');
    if (dot == nullptr)
        return plain_type;
    for (const FileType &row : file_types)
        if (strcmp(dot, row.ext) == 0)
            return row.type;
    return plain_type;
}

int send_header(bufferevent *bev, int no, const char *desp, const char *type, int64_t len) {
    send_header_lines(bev, no, desp, type, len, "");
    return 0;
}

void send_header_lines(bufferevent *bev, int no, const char *desp, const char *type, int64_t len,
                       const char *lines) {
    // Room for the fixed text, the three texts and the two numbers.
    Writer head(bufferevent_get_output(bev), strlen(desp) + strlen(type) + strlen(lines) + 128);
    head.put("HTTP/1.1 ");
    head.put_decimal(no);
    head.put(" ");
    head.put(desp);
    head.put("\r\nContent-Type:");
    head.put(type);
    head.put("\r\nContent-Length:");
    head.put_decimal(len);
    head.put("\r\n");
    head.put(lines);
    head.put("Connection: close\r\n\r\n");
}

int send_error(bufferevent *bev, bool body) {
    BodyFile page;
    if (!page.open("404.html") && short_of_resources(errno))
        return send_unavailable(bev);
    if (page.is_open())
        send_whole(bev, 404, "File Not Found", "text/html", page, body);
    else
        send_header(bev, 404, "File Not Found", "text/html", 0);
    return 0;
}

int send_status(bufferevent *bev, int no, const char *desp) {
    return send_header(bev, no, desp, "text/html", 0);
}

int send_unavailable(bufferevent *bev) {
    return send_status(bev, 503, "Service Unavailable");
}

int send_file_to_http(int fd, bufferevent *bev, int64_t len) {
    send_file_part(fd, bev, 0, len);
    return 0;
}

void send_file_part(int fd, bufferevent *bev, int64_t offset, int64_t len) {
    evbuffer *out = bufferevent_get_output(bev);
    // A small body is copied behind the head, so that both leave in one write. A
    // larger one is streamed from the file (sendfile where it can) as the socket
    // takes it, so that an answer's memory does not grow with the file; the output
    // buffer then closes fd.
    if (len > 0 && len <= small_body_max) {
        BodyFile file(fd);
        copy_body(out, fd, offset, len);
    } else if (len <= 0 || evbuffer_add_file(out, fd, offset, len) != 0) {
        close(fd);
    }
}

void send_file_answer(bufferevent *bev, const char *type, BodyFile &file, ByteRange range,
                      bool body) {
    if (!file.is_regular() || range.kind == ByteRange::Whole) {
        send_whole(bev, 200, "OK", type, file, body);
        return;
    }
    // Room for the text and three 64-bit numbers.
    char line[sizeof "Content-Range: bytes -/\r\n" + 3 * 20];
    int64_t len = range.last - range.first + 1;
    char buf[small_body_max];
    size_t n = 0;
    if (range.kind == ByteRange::Part && is_small(len)) {
        // A part that the file no longer holds whole is cut to what was read.
        n = read_small(file, range.first, len, buf);
        len = static_cast<int64_t>(n);
    }
    if (range.kind == ByteRange::Part && len > 0) {
        int w = snprintf(line, sizeof line,
                         "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
                         range.first, range.first + len - 1, file.len());
        if (w < 0 || static_cast<size_t>(w) >= sizeof line)
            throw std::bad_alloc(); // cannot happen: the line has room for any numbers
        send_header_lines(bev, 206, "Partial Content", type, len, line);
        if (!body)
            return;
        if (n > 0)
            add_bytes(bev, buf, n);
        else
            send_file_part(file.release(), bev, range.first, len);
        return;
    }
    int w = snprintf(line, sizeof line, "Content-Range: bytes */%" PRId64 "\r\n", file.len());
    if (w < 0 || static_cast<size_t>(w) >= sizeof line)
        throw std::bad_alloc();
    send_header_lines(bev, 416, "Range Not Satisfiable", "text/html", 0, line);
}
