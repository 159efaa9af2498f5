// The two sinks of the trace and the reports: which descriptor each stream goes to,
// the lines queued on them (whole, or dropped whole for a reader behind), what is said
// of the lines dropped, and when they are written. How each descriptor is written is
// trace_fd's.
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
// Only a sink that can stall is bounded: a reader that falls pending_max behind loses
// whole lines until it has caught up by half. Standard error says the first time that
// the trace cannot be written, and at exit how many lines failures dropped; lines
// dropped for a reader behind are counted when it takes lines again, and at exit.
// Before sink_open, and in programs that never call it, lines are written at once.
#include "trace_sink.h"

#include "trace_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

// How far a stalling sink's reader may fall behind before lines are dropped.
constexpr size_t pending_max = 4 << 20;

// What a stream's lines are, and why lines were dropped, as said of them.
constexpr const char *stream_name[] = {"trace lines", "error reports"};
constexpr const char *drop_reason[drop_kinds] = {
    "their reader fell too far behind",
    "they could not be written",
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

void queue(Stream stream, std::string_view text, const size_t *ends, size_t count);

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
    queue(Stream::reports, {text, len}, &len, 1);
}

// Says how many lines of `stream` were dropped for `why` since it was last said.
void say_dropped(Stream stream, Drop why) {
    const size_t count = take_dropped(stream, why);
    if (count > 0)
        say("pagewell: %zu %s dropped: %s\n", count, stream_name[static_cast<size_t>(stream)],
            drop_reason[why]);
}

// Says that the trace cannot be written; standard error cannot say it of itself.
void say_failed(const Sink &s) {
    if (&s == &sink(Stream::trace))
        say("pagewell: the trace could not be written: %s\n", strerror(s.error));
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

// How many of `count` lines, the first `i + 1` of them ending at `ends[i]`, the sink
// `s` takes. Once lines are dropped, they are until the reader has caught up by half,
// so that a stretch of drops is one stretch however the line lengths fall.
size_t admitted(const Sink &s, const size_t *ends, size_t count) {
    if (s.kind == Kind::Direct)
        return count;
    const size_t held = s.pending.size() - s.sent;
    if (s.behind && held > pending_max / 2)
        return 0;
    size_t taken = 0;
    while (taken < count && held + ends[taken] <= pending_max)
        taken++;
    return taken;
}

// The drops of a reader behind are said before the lines it takes again, the trace's
// first; the lines that say them say nothing themselves.
void say_behind(const Sink &s) {
    static bool saying = false;
    if (saying)
        return;
    saying = true;
    for (Stream each : {Stream::trace, Stream::reports})
        if (&sink(each) == &s)
            say_dropped(each, Behind);
    saying = false;
}

// Puts the `count` lines of `text` on `s`, or drops them all for want of memory.
void append(Sink &s, Stream stream, std::string_view text, const size_t *ends, size_t count) {
    const size_t before = s.pending.size(), lines_before = s.lines.size();
    try {
        s.pending.append(text);
        for (size_t i = 0; i < count; i++)
            s.lines.push_back({before + ends[i], stream});
    } catch (const std::bad_alloc &) {
        s.pending.resize(before);
        s.lines.resize(lines_before);
        count_dropped(stream, Failed, count);
    }
}

// Queues the `count` lines of `stream` in `text`, the first `i + 1` ending at
// `ends[i]`, on its sink: each whole, or dropped whole. A report comes after the trace
// that was made before it; on a sink of their own, the trace's lines are written first.
void queue(Stream stream, std::string_view text, const size_t *ends, size_t count) {
    KeepErrno keep_errno;
    Sink &s = sink(stream);
    const size_t taken = admitted(s, ends, count);
    if (taken == 0) {
        s.behind = true;
        count_dropped(stream, Behind, count);
        return;
    }
    s.behind = false;
    say_behind(s);
    const bool report = stream == Stream::reports;
    if (report && &sink(Stream::trace) != &s)
        flush(sink(Stream::trace));
    append(s, stream, text.substr(0, ends[taken - 1]), ends, taken);
    if (taken < count) {
        s.behind = true;
        count_dropped(stream, Behind, count - taken);
    }
    if (round_end == nullptr || report || s.pending.size() - s.sent >= sink_batch)
        flush(s);
    if (round_end != nullptr && !round_end_active && s.sent < s.pending.size()) {
        round_end_active = true;
        event_active(round_end, EV_WRITE, 0);
    }
}

// The last writes of `s` before the server ends: what its descriptor does not take
// now is dropped and counted.
void last_flush(Sink &s) {
    s.waiting = false;
    flush(s);
    s.waiting = false; // what is said next is tried once more
    for (const Line &l : s.lines)
        count_dropped(l.stream, s.error != 0 ? Failed : Behind);
    s.lines.clear();
    s.pending.clear();
    s.sent = s.front = 0;
}

} // namespace

void sink_open(event_base *base, int out_fd, int err_fd) {
    round_end = event_new(base, -1, 0, round_end_cb, nullptr);
    open_sink(sinks[0], base, out_fd, ready_cb);
    if (same_file(out_fd, err_fd))
        route[1] = &sinks[0];
    else
        open_sink(sinks[1], base, err_fd, ready_cb);
}

void sink_write(Stream to, std::string_view text) {
    const size_t end = text.size();
    queue(to, text, &end, 1);
}

void sink_write_lines(Stream to, std::string_view text, const size_t *ends, size_t count) {
    if (count > 0)
        queue(to, text, ends, count);
}

bool sink_discards(Stream stream) {
    return sink(stream).discards;
}

void sink_lost(Stream of) {
    count_dropped(of, Failed);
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
