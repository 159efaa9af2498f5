// The sinks that carry the trace and the reports to their descriptors: how each kind
// of descriptor is written without blocking, the text pending for it, the lines
// dropped for a reader behind or a failed write and what is said of them, and the
// end-of-round flush.
//
// Each line goes whole into the pending text of its stream's sink, which is written:
// before each answer (sink_flush), so that a client that has its answer finds what
// the server said about its request already on the descriptors; at each report, the
// trace before it first; once 64 KiB have gathered; and at the end of each loop
// round, so that a kill loses at most the round. When both streams reach the same
// file (`2>&1`, one terminal), both go through one sink, in the order made: a report
// then waits for the trace lines made before it, and a line that the descriptor took
// in part is finished before any other, so that no line is ever split by another.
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
// Before sink_open, and in programs that never call it, lines are written at once.
#include "trace_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <new>
#include <string>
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
constexpr const char *drop_reason[drop_kinds] = {
    "their reader fell too far behind",
    "they could not be written",
};

// What is said of a stream's lines that were dropped.
struct Feed {
    const char *name; // what its lines are
    size_t dropped[drop_kinds] = {};
};
Feed feeds[] = {{"trace lines"}, {"error reports"}};

Feed &feed(Stream stream) {
    return feeds[static_cast<size_t>(stream)];
}

// A line pending in a sink: where it ends, and whose it is.
struct Line {
    size_t end;
    Stream stream;
};

// Where lines go: one descriptor, and the lines pending for it.
struct Sink {
    int given_fd;      // the descriptor the server was given
    int fd = given_fd; // where its lines go: given_fd, or one opened on it anew
    Kind kind = Kind::Direct;
    bool own_fd = false;
    bool regular = false;  // a regular file, whose torn last line can be cut off
    bool discards = false; // /dev/null: its lines reach nobody
    int given_flags = -1;  // the given description's flags when they had to be changed
    std::string pending{}; // whole lines; the first `sent` bytes are written
    size_t sent = 0;
    size_t front = 0;         // where the first line not wholly written starts
    std::deque<Line> lines{}; // each line from `front` on
    event *ready = nullptr;   // waits for fd to take more; null: written directly
    bool waiting = false;     // `ready` is armed: the descriptor is full
    bool behind = false;      // dropping lines until the reader has caught up by half
    int error = 0;            // why the last write failed; 0 once one succeeds
    bool said_failed = false; // the failure has been said (once a run)
};

Sink sinks[] = {{STDOUT_FILENO}, {STDERR_FILENO}};
// The sink of each stream: its own, or the trace's for both when both streams reach
// the same file.
Sink *route[] = {&sinks[0], &sinks[1]};

Sink &sink(Stream stream) {
    return *route[static_cast<size_t>(stream)];
}

// Writes what a loop round left pending, at the end of the round.
event *round_end = nullptr;
bool round_end_active = false;

void line(Stream stream, std::string_view text);

// Writes a line of the sinks' own on the reports, from a buffer that holds the
// longest of them (a count, a stream's name, a reason or a system's error text).
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
    char text[192];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0)
        return;
    const size_t len = std::min(static_cast<size_t>(n), sizeof text - 1);
    text[len - 1] = '\n'; // a line cut to the buffer still ends
    line(Stream::reports, {text, len});
}

// Says how many lines of `stream` were dropped for `why` since it was last said.
void say_dropped(Stream stream, Drop why) {
    Feed &f = feed(stream);
    const size_t count = f.dropped[why];
    if (count == 0)
        return;
    f.dropped[why] = 0;
    say("pagewell: %zu %s dropped: %s\n", count, f.name, drop_reason[why]);
}

// Says that the trace cannot be written; standard error cannot say it of itself.
void say_failed(const Sink &s) {
    if (&s == &sink(Stream::trace))
        say("pagewell: the trace could not be written: %s\n", strerror(s.error));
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
            keep = s.lines.front().end;
    }
    while (!s.lines.empty() && s.lines.back().end > keep) {
        feed(s.lines.back().stream).dropped[Failed]++;
        s.lines.pop_back();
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
            while (!s.lines.empty() && s.lines.front().end <= s.sent) {
                s.front = s.lines.front().end;
                s.lines.pop_front();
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
        for (Line &l : s.lines)
            l.end -= s.front;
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
    sink_flush();
}

// Keeps errno through the writes of a line, for the caller that reports it after.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// Queues one whole line of `stream` on its sink, or drops it whole.
void line(Stream stream, std::string_view text) {
    KeepErrno keep_errno;
    Sink &s = sink(stream);
    // Once lines are dropped, they are until the reader has caught up by half, so
    // that a stretch of drops is one stretch however the line lengths fall.
    const size_t held = s.pending.size() - s.sent;
    if (s.kind != Kind::Direct &&
        (held + text.size() > pending_max || (s.behind && held > pending_max / 2))) {
        s.behind = true;
        feed(stream).dropped[Behind]++;
        return;
    }
    s.behind = false;
    // The drops are said before the line, the trace's first; the lines that say them
    // say nothing themselves.
    static bool saying = false;
    if (!saying) {
        saying = true;
        for (Stream each : {Stream::trace, Stream::reports})
            if (&sink(each) == &s)
                say_dropped(each, Behind);
        saying = false;
    }
    // A report comes after the trace that was made before it; on a sink of their own,
    // the trace's lines are written first.
    const bool report = stream == Stream::reports;
    if (report && &sink(Stream::trace) != &s)
        flush(sink(Stream::trace));
    const size_t before = s.pending.size();
    try {
        s.pending.append(text);
        s.lines.push_back({s.pending.size(), stream});
    } catch (const std::bad_alloc &) {
        s.pending.resize(before);
        feed(stream).dropped[Failed]++;
        return;
    }
    if (round_end == nullptr || report || s.pending.size() - s.sent >= batch)
        flush(s);
    if (round_end != nullptr && !round_end_active && s.sent < s.pending.size()) {
        round_end_active = true;
        event_active(round_end, EV_WRITE, 0);
    }
}

bool is_dev_null(const struct stat &sb) {
    return S_ISCHR(sb.st_mode) && sb.st_rdev == makedev(1, 3);
}

// Whether `a` and `b` lead to the same file: the same pipe, terminal, socket or file,
// through one open description or two.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Sets `s` up to be written on `fd` from the loop of `base`.
void open_sink(Sink &s, event_base *base, int fd) {
    s.given_fd = s.fd = fd;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode) || is_dev_null(sb)) {
        s.regular = S_ISREG(sb.st_mode);
        s.discards = is_dev_null(sb);
        return; // written directly; a descriptor that fstat refuses fails its writes
    }
    if (S_ISSOCK(sb.st_mode)) {
        s.kind = Kind::Socket;
    } else {
        s.kind = Kind::Nonblocking;
        // A pipe or terminal gets a description of its own. Where it cannot be opened
        // anew (no /proc, no permission), the given one is made non-blocking until
        // sink_close puts its flags back.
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
// later lines go to `standard` at once, as before sink_open.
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
    s.discards = false;
}

// The last writes of `s` before the server ends: what its descriptor does not take
// now is dropped and counted.
void last_flush(Sink &s) {
    s.waiting = false;
    flush(s);
    s.waiting = false; // what is said next is tried once more
    for (const Line &l : s.lines)
        feed(l.stream).dropped[s.error != 0 ? Failed : Behind]++;
    s.lines.clear();
    s.pending.clear();
    s.sent = s.front = 0;
}

} // namespace

void sink_open(event_base *base, int out_fd, int err_fd) {
    round_end = event_new(base, -1, 0, round_end_cb, nullptr);
    open_sink(sinks[0], base, out_fd);
    if (same_file(out_fd, err_fd))
        route[1] = &sinks[0];
    else
        open_sink(sinks[1], base, err_fd);
}

void sink_write(Stream to, std::string_view text) {
    line(to, text);
}

bool sink_discards(Stream stream) {
    return sink(stream).discards;
}

void sink_lost(Stream of) {
    feed(of).dropped[Failed]++;
}

void sink_flush() {
    flush(sinks[0]);
    flush(sinks[1]);
}

void sink_close() {
    if (round_end != nullptr)
        event_free(round_end);
    round_end = nullptr;
    round_end_active = false;
    // With the loop gone, every line is written as it is made: the drops are said
    // once both sinks have had their last writes, the trace's first.
    last_flush(sinks[0]);
    last_flush(sinks[1]);
    for (Stream stream : {Stream::trace, Stream::reports})
        for (Drop why : {Behind, Failed})
            say_dropped(stream, why);
    close_sink(sinks[0], STDOUT_FILENO);
    close_sink(sinks[1], STDERR_FILENO);
    route[1] = &sinks[1];
}
