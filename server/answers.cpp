// The header block, the content-type table, file bodies and the 404 answer.
#include "answers.h"

#include "writer.h"

#include <cerrno>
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
};

// Bodies up to this size are copied into the answer rather than streamed from the file.
constexpr int64_t small_body_max = 16 << 10;

// Copies a small body of `len` bytes from the start of the file `fd` behind the head,
// so that both leave in one write. A file that has shrunk gives what it still holds.
void copy_body(evbuffer *out, int fd, int64_t len) {
    evbuffer_iovec vec;
    if (evbuffer_reserve_space(out, len, &vec, 1) != 1)
        throw std::bad_alloc();
    ssize_t got = pread(fd, vec.iov_base, static_cast<size_t>(len), 0);
    vec.iov_len = got > 0 ? static_cast<size_t>(got) : 0;
    evbuffer_commit_space(out, &vec, 1);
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
    // Room for the fixed text, the two texts and the two numbers.
    Writer head(bufferevent_get_output(bev), strlen(desp) + strlen(type) + 128);
    head.put("HTTP/1.1 ");
    head.put_decimal(no);
    head.put(" ");
    head.put(desp);
    head.put("\r\nContent-Type:");
    head.put(type);
    head.put("\r\nContent-Length:");
    head.put_decimal(len);
    head.put("\r\nConnection: close\r\n\r\n");
    return 0;
}

int send_error(bufferevent *bev) {
    BodyFile page;
    if (!page.open("404.html") && short_of_resources(errno))
        return send_unavailable(bev);
    if (page.is_open())
        send_file_answer(bev, 404, "File Not Found", "text/html", page);
    else
        send_header(bev, 404, "File Not Found", "text/html", 0);
    return 0;
}

int send_unavailable(bufferevent *bev) {
    return send_status(bev, 503, "Service Unavailable");
}

int send_status(bufferevent *bev, int no, const char *desp) {
    return send_header(bev, no, desp, "text/html", 0);
}

int send_file_to_http(int fd, bufferevent *bev, int64_t len) {
    evbuffer *out = bufferevent_get_output(bev);
    // A small body is copied behind the head, so that both leave in one write. A
    // larger one is streamed from the file (sendfile where it can) as the socket
    // takes it, so that an answer's memory does not grow with the file; the output
    // buffer then closes fd.
    if (len > 0 && len <= small_body_max) {
        BodyFile file(fd);
        copy_body(out, fd, len);
    } else if (len <= 0 || evbuffer_add_file(out, fd, 0, len) != 0) {
        close(fd);
    }
    return 0;
}

void send_file_answer(bufferevent *bev, int no, const char *desp, const char *type,
                      BodyFile &file) {
    const int64_t len = file.len();
    if (len > 0 && len <= small_body_max) {
        // Read before the head is written, so that the head carries the count that was
        // read: a file may hold less than its status says, or shrink meanwhile.
        char body[small_body_max];
        ssize_t got = pread(file.fd(), body, static_cast<size_t>(len), 0);
        size_t n = got > 0 ? static_cast<size_t>(got) : 0;
        send_header(bev, no, desp, type, static_cast<int64_t>(n));
        if (evbuffer_add(bufferevent_get_output(bev), body, n) != 0)
            throw std::bad_alloc();
        return;
    }
    send_header(bev, no, desp, type, len);
    send_file_to_http(file.release(), bev, len);
}
