// The header block, the content-type table, file bodies whole or in part, and the
// table of statuses with the one function that writes them.
#include "answers.h"

#include "kept_files.h"
#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <event2/buffer.h>
#include <iterator>
#include <new>
#include <string_view>
#include <unistd.h>

namespace {

constexpr char plain_type[] = "text/plain; charset=utf-8";

struct FileType {
    std::string_view ext; // starts with the dot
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
    {".tar", "application/x-tar"},
};

struct StatusText {
    int code;
    const char *reason;
};

// The rows of the statuses, in the order of Status.
constexpr StatusText statuses[] = {
    {301, "Moved Permanently"},     {404, "File Not Found"},  {414, "URI Too Long"},
    {416, "Range Not Satisfiable"}, {501, "Not Implemented"}, {503, "Service Unavailable"},
};
static_assert(std::size(statuses) == static_cast<size_t>(Status::ServiceUnavailable) + 1);

// Reads up to `len` bytes from `offset` on in `file` before anything of the answer is
// queued, so that the head can carry the count that was read: a file may hold less
// than its status says, or shrink meanwhile. Returns that count.
size_t read_small(BodyFile &file, int64_t offset, int64_t len, char (&buf)[small_body_max]) {
    return file.read_at(offset, buf, static_cast<size_t>(len));
}

void add_bytes(bufferevent *bev, const char *bytes, size_t n) {
    if (evbuffer_add(bufferevent_get_output(bev), bytes, n) != 0)
        throw std::bad_alloc();
}

// A streamed body, queued a piece at a time. Each sendfile call then moves at most a
// piece, so the connections being sent to take turns instead of one being sent its
// whole file while the others wait, and the output holds two pieces at most however
// large the file, and concurrent downloads go faster for less of the server's CPU
// than with one sendfile of the whole. The record lives as long as its file segment,
// which is freed (closing the file) once the output holds none of it: when the body
// has gone, or with the output when the connection ends first.
struct BodyStream {
    evbuffer_file_segment *seg;
    evbuffer_cb_entry *entry;
    int64_t next; // where the next piece starts, within the segment
    int64_t end;  // the segment's length
};

constexpr int64_t piece_max = 1 << 20;

// Queues the next piece of `s`, at most `n` bytes (none once the body is all
// queued); false when the output cannot take it.
bool add_piece(evbuffer *out, BodyStream *s, int64_t n) {
    n = std::min(n, s->end - s->next);
    if (n == 0)
        return true;
    if (evbuffer_add_file_segment(out, s->seg, s->next, n) != 0)
        return false;
    s->next += n;
    return true;
}

// Tops the output up with the next piece once it holds no more than one. Short of
// memory for a piece, the body ends early, and the peer sees fewer bytes than its
// length.
void body_drained(evbuffer *out, const evbuffer_cb_info *info, void *arg) {
    auto *s = static_cast<BodyStream *>(arg);
    if (info->n_deleted == 0)
        return;
    while (s->next < s->end && evbuffer_get_length(out) <= static_cast<size_t>(piece_max))
        if (!add_piece(out, s, piece_max))
            s->next = s->end;
    if (s->next >= s->end)
        evbuffer_cb_clear_flags(out, s->entry, EVBUFFER_CB_ENABLED);
}

void body_released(const evbuffer_file_segment *, int, void *arg) {
    delete static_cast<BodyStream *>(arg);
}

// Queues `len` bytes of `fd` from `offset` on to be streamed, and takes `fd` over. A
// body of more than one piece has a first piece shorter by what the output already
// holds (the head), so that the later pieces start off the file's page boundaries:
// from page boundaries, the same downloads cost much more CPU on loopback.
void stream_body(evbuffer *out, int fd, int64_t offset, int64_t len) {
    evbuffer_file_segment *seg = evbuffer_file_segment_new(
        fd, offset, len, EVBUF_FS_CLOSE_ON_FREE | EVBUF_FS_DISABLE_LOCKING);
    if (seg == nullptr) {
        close(fd);
        throw std::bad_alloc();
    }
    auto *s = new (std::nothrow) BodyStream{seg, nullptr, 0, len};
    if (s == nullptr) {
        evbuffer_file_segment_free(seg); // closes fd
        throw std::bad_alloc();
    }
    evbuffer_file_segment_add_cleanup_cb(seg, body_released, s);
    int64_t head = static_cast<int64_t>(evbuffer_get_length(out)) % piece_max;
    int64_t first = len <= piece_max ? len : piece_max - head;
    bool queued = add_piece(out, s, first) && add_piece(out, s, piece_max);
    if (queued && s->next < s->end) {
        s->entry = evbuffer_add_cb(out, body_drained, s);
        queued = s->entry != nullptr;
    }
    // From here the output's pieces hold the segment (and the file) alive; an answer
    // that could not be queued whole is dropped with the output.
    evbuffer_file_segment_free(seg);
    if (!queued)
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
    const std::string_view ext = dot;
    // The length and the last letter rule out nearly every row before the bytes are
    // compared: a name of no listed type passes over all the rows.
    for (const FileType &row : file_types)
        if (row.ext.size() == ext.size() && row.ext.back() == ext.back() && row.ext == ext)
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

int send_status(bufferevent *bev, Status status, const char *lines, bool body) {
    const StatusText &row = statuses[static_cast<size_t>(status)];
    // The 404 page is a page of the site, typed as its name types it.
    const char *type = status == Status::NotFound ? get_file_type("404.html") : "text/html";
    if (status == Status::NotFound) {
        BodyFile page;
        if (!open_body(page, "404.html") && short_of_resources(errno))
            return send_status(bev, Status::ServiceUnavailable);
        if (page.is_open()) {
            send_whole(bev, row.code, row.reason, type, page, body);
            return 0;
        }
    }
    send_header_lines(bev, row.code, row.reason, type, 0, lines);
    return 0;
}

int send_file_to_http(int fd, bufferevent *bev, int64_t len) {
    send_file_part(fd, bev, 0, len);
    return 0;
}

void send_file_part(int fd, bufferevent *bev, int64_t offset, int64_t len) {
    // Streamed from the file (sendfile where it can) as the socket takes it, so that
    // an answer's memory does not grow with the file; the output buffer then closes
    // fd. A small body never comes here: it is read before its head (read_small).
    if (len > 0)
        stream_body(bufferevent_get_output(bev), fd, offset, len);
    else
        close(fd);
}

void send_file_answer(bufferevent *bev, const char *type, BodyFile &file, ByteRange range,
                      bool body) {
    if (!file.is_open() || range.kind == ByteRange::Whole) {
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
    send_status(bev, Status::RangeNotSatisfiable, line);
}
