// The trace on standard output and the failure reports on standard error, written
// without ever blocking the loop.
//
// Each line goes whole into its stream's pending buffer; what a loop round wrote is
// handed to the descriptor at the end of that round (a kill loses at most the round),
// as much as the descriptor takes. A pipe, terminal or socket is written without
// blocking (a pipe or terminal through a descriptor of its own, opened anew without
// blocking, so that the descriptor the server was given keeps its flags); the rest
// waits for the descriptor to be ready. A reader that falls behind by pending_max
// loses whole lines rather than stall the server, until it has caught up by half;
// standard error then says how many. Regular files and /dev/null are written directly.
// Before trace_open, and in programs that never call it, lines are written at once.
#include "trace.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// How far a stream's reader may fall behind before lines are dropped.
constexpr size_t pending_max = 4 << 20;

// One output stream: the trace or the reports.
struct Sink {
    const char *name;  // what its lines are, for the report of dropped ones
    int given_fd;      // the descriptor the server was given
    int fd = given_fd; // where its lines go: given_fd, or one opened on it anew
    bool own_fd = false;
    evbuffer *pending = nullptr;
    event *ready = nullptr; // waits for fd to take more; null: written directly
    bool gone = false;      // the descriptor refuses every write (its reader has gone)
    size_t dropped = 0;     // lines dropped since the last one that was kept
};

Sink out_sink{"trace lines", STDOUT_FILENO};
Sink err_sink{"error reports", STDERR_FILENO};
// Hands what a loop round wrote to the descriptors, at the end of the round.
event *round_end = nullptr;
bool round_end_active = false;

// Writes what `s` holds, as much as its descriptor takes; waits for it to be ready for
// the rest.
void flush(Sink &s) {
    if (s.pending == nullptr)
        return;
    while (!s.gone && evbuffer_get_length(s.pending) > 0) {
        int n = evbuffer_write(s.pending, s.fd);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && s.ready != nullptr) {
            event_add(s.ready, nullptr);
            return;
        }
        // What the descriptor refuses now it will refuse later: nobody reads it.
        s.gone = true;
    }
    if (s.gone)
        evbuffer_drain(s.pending, evbuffer_get_length(s.pending));
}

void ready_cb(evutil_socket_t, short, void *arg) {
    flush(*static_cast<Sink *>(arg));
}

void round_end_cb(evutil_socket_t, short, void *) {
    round_end_active = false;
    flush(out_sink);
    flush(err_sink);
}

void line(Sink &s, std::initializer_list<std::string_view> pieces);

// Says how many lines of `s` were dropped, once its stream takes lines again.
void report_dropped(Sink &s) {
    char count[24] = {};
    std::to_chars(count, count + sizeof count - 1, s.dropped);
    s.dropped = 0;
    line(err_sink,
         {"pagewell: ", count, " ", s.name, " dropped: their reader fell too far behind\n"});
}

// Queues one whole line of pieces on `s`, or drops it whole.
void line(Sink &s, std::initializer_list<std::string_view> pieces) {
    if (s.pending == nullptr && (s.pending = evbuffer_new()) == nullptr)
        return;
    size_t len = 0;
    for (std::string_view piece : pieces)
        len += piece.size();
    // Once lines are dropped, they are until the reader has caught up by half, so
    // that a stretch of drops is one stretch however the line lengths fall.
    const size_t pending = evbuffer_get_length(s.pending);
    if (pending + len > pending_max || (s.dropped > 0 && pending > pending_max / 2)) {
        s.dropped++;
        return;
    }
    if (s.dropped > 0)
        report_dropped(s);
    for (std::string_view piece : pieces)
        evbuffer_add(s.pending, piece.data(), piece.size());
    if (round_end == nullptr)
        flush(s);
    else if (!round_end_active) {
        round_end_active = true;
        event_active(round_end, EV_WRITE, 0);
    }
}

void out(std::initializer_list<std::string_view> pieces) {
    line(out_sink, pieces);
}

bool is_dev_null(const struct stat &sb) {
    return S_ISCHR(sb.st_mode) && sb.st_rdev == makedev(1, 3);
}

// Sets `s` up to be written on `fd` from the loop of `base`.
void open_sink(Sink &s, event_base *base, int fd) {
    s.given_fd = s.fd = fd;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || S_ISREG(sb.st_mode) || is_dev_null(sb))
        return; // written directly
    // A pipe or terminal gets a descriptor of its own; a socket, or anything that
    // cannot be opened anew (no /proc), is made non-blocking itself.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = S_ISSOCK(sb.st_mode)
                  ? -1
                  : open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        s.fd = own;
        s.own_fd = true;
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    s.ready = event_new(base, s.fd, EV_WRITE, ready_cb, &s);
}

void close_sink(Sink &s) {
    if (s.pending != nullptr) {
        flush(s);
        evbuffer_free(s.pending);
        s.pending = nullptr;
    }
    if (s.ready != nullptr)
        event_free(s.ready);
    s.ready = nullptr;
    if (s.own_fd)
        close(s.fd);
    s.own_fd = false;
    s.fd = s.given_fd;
}

} // namespace

void trace_open(event_base *base, int out_fd, int err_fd) {
    round_end = event_new(base, -1, 0, round_end_cb, nullptr);
    open_sink(out_sink, base, out_fd);
    open_sink(err_sink, base, err_fd);
}

void trace_close() {
    if (round_end != nullptr)
        event_free(round_end);
    round_end = nullptr;
    round_end_active = false;
    // What the descriptors do not take now is lost: the server is ending. Drops that
    // no line ended yet are said now.
    for (Sink *s : {&out_sink, &err_sink})
        if (s->dropped > 0)
            report_dropped(*s);
    close_sink(out_sink);
    close_sink(err_sink);
}

void trace_begin(const char *name) {
    out({"******************** begin call ", name, ".........\n"});
}
void trace_end(const char *name) {
    out({"******************** end call ", name, ".........\n"});
}

void trace_accept_begin() {
    out({"******************** begin call-------listener_cb\n"});
}
void trace_accepted(int fd) {
    char digits[16] = {};
    std::to_chars(digits, digits + sizeof digits - 1, fd);
    out({"fd is ", digits, "\n"});
}
void trace_accept_end() {
    out({"******************** end call-------listener_cb\n"});
}

void trace_request(const char *text) {
    out({"buf[", text, "]\n"});
}
void trace_fields(const char *method, const char *path, const char *protocol) {
    out({"method[", method, "], path[", path, "], protocol[", protocol, "]\n"});
}
void trace_resource(const char *path, const char *pf) {
    out({"***** http Request Resource Path =  ", path, ", pf = ", pf, "\n"});
}
void trace_entry(const char *path) {
    out({"############# path = ", path, "\n"});
}
void trace_listing_done() {
    out({"################# Dir Read OK !!!!!!!!!!!!!!\n"});
}

void trace_closed() {
    out({"Connection closed.\n"});
}
void trace_failed(int err) {
    out({"Got an error on the connection: ", strerror(err), "\n"});
}
void trace_interrupt() {
    out({"Caught an interrupt signal; exiting cleanly in one seconds.\n"});
}
void trace_done() {
    out({"done\n"});
}

void report_lookup_failed() {
    // As perror("open file err:") writes it.
    line(err_sink, {"open file err:: ", strerror(errno), "\n"});
}
void report_cannot_connect() {
    line(err_sink, {"Error constructing bufferevent!"});
}
void report_accept_failed(int err) {
    static bool said = false;
    if (!said)
        line(err_sink,
             {"accept error: ", strerror(err), " (new connections wait 100 ms at a time)\n"});
    said = true;
}
void report_no_memory_for_answer() {
    line(err_sink, {"pagewell: answer dropped: ", strerror(ENOMEM), "\n"});
}
