// The trace on standard output and the failure reports on standard error, written
// without ever blocking the loop, in the order the server made them, and never losing
// a line without saying so.
//
// Each line goes whole into its stream's pending text, which is written: before each
// answer (trace_flush), so that a client that has its answer finds what the server
// said about its request already on the descriptors; at each report, the trace before
// it first, so that with both streams on one file (`2>&1`) the lines keep the order
// in which they were made; once 64 KiB have gathered; and at the end of each loop
// round, so that a kill loses at most the round.
//
// How a descriptor is written follows from what it is:
//   regular file, block device, /dev/null   directly: it takes everything it is given
//   pipe, terminal, other device            without blocking, through a descriptor of
//                                           its own opened anew (the given one keeps
//                                           its flags), waiting for it to be ready
//   socket                                  sent with MSG_DONTWAIT, waiting likewise
// Only a sink that can stall is bounded: a reader that falls pending_max behind loses
// whole lines until it has caught up by half. A write that fails (a full disk, a
// reader gone) drops the lines pending, whole, and the next flush tries again; a line
// cut by the failure is cut off the end of a regular file, or else finished once the
// descriptor takes bytes again. Standard error says the first time that the trace
// cannot be written, and at exit how many lines failures dropped; lines dropped for a
// reader behind are counted when it takes lines again, and at exit.
// Before trace_open, and in programs that never call it, lines are written at once.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <event2/event.h>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// How far a stalling sink's reader may fall behind before lines are dropped.
constexpr size_t pending_max = 4 << 20;
// How much a sink gathers before it is written without waiting for a flush.
constexpr size_t batch = 64 << 10;

enum class Kind : uint8_t {
    Direct,      // takes every write whole, or fails
    Nonblocking, // a descriptor that returns EAGAIN when full
    Socket,      // sent to with MSG_DONTWAIT
};

// Why lines were dropped, each said with its own count.
enum Drop { Behind, Failed, drop_kinds };
constexpr std::string_view drop_reason[drop_kinds] = {
    "their reader fell too far behind",
    "they could not be written",
};

// One output stream: the trace or the reports.
struct Sink {
    const char *name;  // what its lines are, for the report of dropped ones
    int given_fd;      // the descriptor the server was given
    int fd = given_fd; // where its lines go: given_fd, or one opened on it anew
    Kind kind = Kind::Direct;
    bool own_fd = false;
    bool regular = false;  // a regular file, whose torn last line can be cut off
    int given_flags = -1;  // the given description's flags when they had to be changed
    std::string pending{}; // whole lines; the first `sent` bytes are written
    size_t sent = 0;
    size_t front = 0;          // where the first line not wholly written starts
    std::deque<size_t> ends{}; // where each line from `front` on ends
    event *ready = nullptr;    // waits for fd to take more; null: written directly
    bool waiting = false;      // `ready` is armed: the descriptor is full
    int error = 0;             // why the last write failed; 0 once one succeeds
    bool said_failed = false;  // the failure has been said (once a run)
    size_t dropped[drop_kinds] = {};
};

Sink out_sink{"trace lines", STDOUT_FILENO};
Sink err_sink{"error reports", STDERR_FILENO};
// Writes what a loop round left pending, at the end of the round.
event *round_end = nullptr;
bool round_end_active = false;

// A piece of a line; client text (echo) has its control bytes written as \xHH, so
// that a client cannot drive the terminal of whoever watches the trace.
struct Piece {
    Piece(std::string_view t) : text(t) {}
    Piece(const char *t) : text(t) {}
    std::string_view text;
    bool echo = false;
};
Piece echo(const char *text) {
    Piece p(text);
    p.echo = true;
    return p;
}

// The controls other than tab, CR and LF, and DEL.
constexpr bool escaped(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

void append(std::string &to, const Piece &p) {
    if (!p.echo) {
        to.append(p.text);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    for (auto at = p.text.begin(), end = p.text.end(); at != end;) {
        const auto run = std::find_if(at, end, [](char c) { return escaped(c); });
        to.append(at, run);
        if (run == end)
            break;
        const auto c = static_cast<unsigned char>(*run);
        const char code[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        to.append(code, sizeof code);
        at = run + 1;
    }
}

void line(Sink &s, std::initializer_list<Piece> pieces);
void commit_gathered();
// The block that trace lines go into, null when they go into the trace.
TraceBlock *gathering = nullptr;

// Says how many lines of `s` were dropped for `why` since it was last said.
void say_dropped(Sink &s, Drop why) {
    if (s.dropped[why] == 0)
        return;
    char count[24] = {};
    std::to_chars(count, count + sizeof count - 1, s.dropped[why]);
    s.dropped[why] = 0;
    line(err_sink, {"pagewell: ", count, " ", s.name, " dropped: ", drop_reason[why], "\n"});
}

// Says that the trace cannot be written; standard error cannot say it of itself.
void say_failed(const Sink &s) {
    if (&s == &out_sink)
        line(err_sink, {"pagewell: the trace could not be written: ", strerror(s.error), "\n"});
}

ssize_t put(const Sink &s, const char *data, size_t n) {
    if (s.kind == Kind::Socket)
        return send(s.fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(s.fd, data, n);
}

// Cuts what the writes put of the line at `s.front` off the end of a regular file
// again, where nothing was written after it, so that the file ends with a whole line.
bool cut_torn(const Sink &s) {
    if (!s.regular)
        return false;
    const off_t at = lseek(s.fd, 0, SEEK_CUR);
    const off_t back = at - static_cast<off_t>(s.sent - s.front);
    struct stat sb;
    return at >= 0 && back >= 0 && fstat(s.fd, &sb) == 0 && sb.st_size == at &&
           ftruncate(s.fd, back) == 0 && lseek(s.fd, back, SEEK_SET) == back;
}

// A write to `s` failed with `err`: the lines not yet written are dropped, whole. A
// line that the writes before left torn is cut off the file where it can be, and is
// otherwise kept to be finished by a later write.
void fail(Sink &s, int err) {
    s.error = err;
    size_t keep = s.front;
    if (s.sent > s.front) {
        if (cut_torn(s))
            s.sent = s.front;
        else
            keep = s.ends.front();
    }
    while (!s.ends.empty() && s.ends.back() > keep) {
        s.ends.pop_back();
        s.dropped[Failed]++;
    }
    s.pending.resize(keep);
}

// Writes what `s` holds as far as its descriptor takes it without blocking.
void write_out(Sink &s) {
    while (s.sent < s.pending.size()) {
        const ssize_t n = put(s, s.pending.data() + s.sent, s.pending.size() - s.sent);
        if (n > 0) {
            s.sent += static_cast<size_t>(n);
            s.error = 0;
            while (!s.ends.empty() && s.ends.front() <= s.sent) {
                s.front = s.ends.front();
                s.ends.pop_front();
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && s.ready != nullptr) {
            if (event_add(s.ready, nullptr) == 0)
                s.waiting = true;
            break;
        } else {
            fail(s, n < 0 ? errno : EIO);
            break;
        }
    }
    if (s.sent == s.pending.size()) {
        s.pending.clear();
        if (s.pending.capacity() > 4 * batch)
            s.pending.shrink_to_fit();
        s.sent = s.front = 0;
    } else if (s.front >= batch) {
        // A reader that keeps the sink waiting: what it has taken goes.
        s.pending.erase(0, s.front);
        s.sent -= s.front;
        for (size_t &end : s.ends)
            end -= s.front;
        s.front = 0;
    }
}

// Writes what `s` holds. Its first failure is said; the count of the lines that
// failures dropped is said at exit.
void flush(Sink &s) {
    if (s.waiting || s.sent == s.pending.size())
        return;
    write_out(s);
    if (s.error != 0 && !s.said_failed) {
        s.said_failed = true;
        say_failed(s);
    }
}

void ready_cb(evutil_socket_t, short, void *arg) {
    auto &s = *static_cast<Sink *>(arg);
    s.waiting = false;
    flush(s);
}

void round_end_cb(evutil_socket_t, short, void *) {
    round_end_active = false;
    trace_flush();
}

// Keeps errno through the writes of a line, for the caller that reports it after.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// Queues one whole line of pieces on `s`, or drops it whole.
void line(Sink &s, std::initializer_list<Piece> pieces) {
    KeepErrno keep_errno;
    // The bound takes a line as it came: its escapes may add a few bytes past it.
    size_t len = 0;
    for (const Piece &piece : pieces)
        len += piece.text.size();
    // Once lines are dropped, they are until the reader has caught up by half, so
    // that a stretch of drops is one stretch however the line lengths fall.
    const size_t held = s.pending.size() - s.sent;
    if (s.kind != Kind::Direct &&
        (held + len > pending_max || (s.dropped[Behind] > 0 && held > pending_max / 2))) {
        s.dropped[Behind]++;
        return;
    }
    say_dropped(s, Behind);
    // A report comes after the trace that was made before it, held lines too.
    if (&s == &err_sink) {
        commit_gathered();
        flush(out_sink);
    }
    const size_t before = s.pending.size();
    try {
        s.pending.reserve(before + len);
        for (const Piece &piece : pieces)
            append(s.pending, piece);
        s.ends.push_back(s.pending.size());
    } catch (const std::bad_alloc &) {
        s.pending.resize(before);
        s.dropped[Failed]++;
        return;
    }
    if (round_end == nullptr || &s == &err_sink || s.pending.size() - s.sent >= batch)
        flush(s);
    if (round_end != nullptr && !round_end_active && s.sent < s.pending.size()) {
        round_end_active = true;
        event_active(round_end, EV_WRITE, 0);
    }
}

// Writes the lines held so far in the block that gathers, which goes on gathering.
void commit_gathered() {
    if (gathering != nullptr && !gathering->text.empty()) {
        TraceBlock *block = gathering;
        gathering = nullptr;
        trace_commit(*block);
        gathering = block;
    }
}

void out(std::initializer_list<Piece> pieces) {
    if (gathering == nullptr) {
        line(out_sink, pieces);
        return;
    }
    const size_t before = gathering->text.size();
    try {
        for (const Piece &piece : pieces)
            append(gathering->text, piece);
        gathering->ends.push_back(gathering->text.size());
    } catch (const std::bad_alloc &) {
        gathering->text.resize(before);
        out_sink.dropped[Failed]++;
    }
}

bool is_dev_null(const struct stat &sb) {
    return S_ISCHR(sb.st_mode) && sb.st_rdev == makedev(1, 3);
}

// Sets `s` up to be written on `fd` from the loop of `base`.
void open_sink(Sink &s, event_base *base, int fd) {
    s.given_fd = s.fd = fd;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode) || is_dev_null(sb)) {
        s.regular = S_ISREG(sb.st_mode);
        return; // written directly; a descriptor that fstat refuses fails its writes
    }
    if (S_ISSOCK(sb.st_mode)) {
        s.kind = Kind::Socket;
    } else {
        s.kind = Kind::Nonblocking;
        // A pipe or terminal gets a description of its own. Where it cannot be opened
        // anew (no /proc, no permission), the given one is made non-blocking until
        // trace_close puts its flags back.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            s.fd = own;
            s.own_fd = true;
        } else {
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
                fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
                s.given_flags = flags;
        }
    }
    s.ready = event_new(base, s.fd, EV_WRITE, ready_cb, &s);
}

// Stops `s` using the loop and the descriptor it was given, which its owner may close:
// later lines go to `standard` at once, as before trace_open.
void close_sink(Sink &s, int standard) {
    if (s.ready != nullptr)
        event_free(s.ready);
    s.ready = nullptr;
    s.waiting = false;
    if (s.own_fd)
        close(s.fd);
    s.own_fd = false;
    if (s.given_flags >= 0)
        fcntl(s.given_fd, F_SETFL, s.given_flags);
    s.given_flags = -1;
    s.given_fd = s.fd = standard;
    s.kind = Kind::Direct;
}

// The last writes of `s` before the server ends: what its descriptor does not take
// now is dropped, and every drop not said yet is said.
void last_flush(Sink &s) {
    s.waiting = false;
    flush(s);
    s.dropped[s.error != 0 ? Failed : Behind] += s.ends.size();
    s.ends.clear();
    s.pending.clear();
    s.sent = s.front = 0;
    for (Drop why : {Behind, Failed})
        say_dropped(s, why);
}

} // namespace

void trace_open(event_base *base, int out_fd, int err_fd) {
    round_end = event_new(base, -1, 0, round_end_cb, nullptr);
    open_sink(out_sink, base, out_fd);
    open_sink(err_sink, base, err_fd);
}

void trace_flush() {
    flush(out_sink);
    flush(err_sink);
}

void trace_close() {
    if (round_end != nullptr)
        event_free(round_end);
    round_end = nullptr;
    round_end_active = false;
    // With the loop gone, every line is written as it is made; the reports of the
    // trace's drops go to standard error before its own are counted.
    last_flush(out_sink);
    last_flush(err_sink);
    close_sink(out_sink, STDOUT_FILENO);
    close_sink(err_sink, STDERR_FILENO);
}

void trace_gather(TraceBlock *block) {
    gathering = block;
}

void trace_commit(TraceBlock &block) {
    const std::string_view text = block.text;
    size_t at = 0;
    for (size_t end : block.ends) {
        line(out_sink, {text.substr(at, end - at)});
        at = end;
    }
    block.text.clear();
    block.ends.clear();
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
    out({"buf[", echo(text), "]\n"});
}
void trace_fields(const char *method, const char *path, const char *protocol) {
    out({"method[", echo(method), "], path[", echo(path), "], protocol[", echo(protocol), "]\n"});
}
void trace_resource(const char *path, const char *pf) {
    out({"***** http Request Resource Path =  ", echo(path), ", pf = ", echo(pf), "\n"});
}
void trace_entry(const char *path) {
    // The folder's part comes from the request, the name from whoever named the file.
    out({"############# path = ", echo(path), "\n"});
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

void report_listings_cut(size_t ended, size_t refused) {
    char count[24] = {};
    if (ended > 0) {
        std::to_chars(count, count + sizeof count - 1, ended);
        line(err_sink, {"pagewell: ", count,
                        " listings were ended to make room for others: their clients took none "
                        "of their pages for 2 s while others waited\n"});
    }
    if (refused > 0) {
        char count2[24] = {};
        std::to_chars(count2, count2 + sizeof count2 - 1, refused);
        line(err_sink,
             {"pagewell: ", count2, " listings were answered 503: they waited 10 s for room\n"});
    }
}
