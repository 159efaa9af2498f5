// One descriptor that the trace or the reports go to, and the whole lines pending for
// it: what kind of file it is and how it is opened to be written without blocking, the
// writes themselves, a failed write's dropped lines and the torn line it may leave,
// and the counts of the lines dropped, by stream and by why. What is said of the drops,
// and which stream goes to which descriptor, is trace_sink's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <event2/event.h>
#include <string>

enum class Stream : uint8_t { trace, reports };

// Why lines were dropped, each said with its own count.
enum Drop { Behind, Failed, drop_kinds };
// Counts `n` lines of `stream` dropped for `why`.
void count_dropped(Stream stream, Drop why, size_t n = 1);
// The count of the lines of `stream` dropped for `why` since it was last taken.
size_t take_dropped(Stream stream, Drop why);

enum class Kind : uint8_t {
    Direct,      // takes every write whole, or fails
    Nonblocking, // a descriptor that returns EAGAIN when full
    Socket,      // sent to with MSG_DONTWAIT
};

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

// How much a sink gathers before it is written without waiting for a flush.
constexpr size_t sink_batch = 64 << 10;

// Sets `s` up to be written on `fd` from the loop of `base`, `ready` being called with
// `s` once a descriptor that was full takes more.
void open_sink(Sink &s, event_base *base, int fd, event_callback_fn ready);
// Stops `s` using the loop and the descriptor it was given, which its owner may close:
// later lines go to `standard` at once.
void close_sink(Sink &s, int standard);
// Writes what `s` holds as far as its descriptor takes it without blocking; a write
// that fails drops the lines pending, whole, and leaves the reason in `s.error`.
void write_out(Sink &s);
// Whether `a` and `b` lead to the same file: the same pipe, terminal, socket or file,
// through one open description or two.
bool same_file(int a, int b);
