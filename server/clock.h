// The server's clocks: the monotonic clock that its time rules are kept on (the
// connections' deadlines and their sweep, the listings' waits, the trust in kept
// bytes), the wall clock that file times are compared with (the settles), and the
// clock that times slices of its own work. The first two are the system's unless a
// test installs a DrivenClock, which stands still until the test advances it.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// A second in nanoseconds, the unit of every clock here.
inline constexpr int64_t one_second_ns = 1000000000;

// The readings of a driven clock, in nanoseconds.
struct DrivenTime {
    int64_t monotonic_ns;
    int64_t wall_ns;
};
// The driven clock in place, null for the system's: one test of the pointer is all
// that the system's clocks cost over a plain reading. Only a DrivenClock sets it.
inline const DrivenTime *driven_time = nullptr;

// The rules' monotonic clock in nanoseconds: CLOCK_MONOTONIC_COARSE, which is cheaper
// than the precise clock, and whose tick (a few milliseconds) is nothing beside the
// rules' seconds.
inline int64_t monotonic_ns() {
    if (driven_time != nullptr) [[unlikely]]
        return driven_time->monotonic_ns;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * one_second_ns + ts.tv_nsec;
}

// The wall clock in whole seconds, as the seconds of file times count.
inline time_t wall_seconds() {
    if (driven_time != nullptr) [[unlikely]]
        return static_cast<time_t>(driven_time->wall_ns / one_second_ns);
    return time(nullptr);
}

// The system's precise monotonic clock in nanoseconds, which times the slices of work
// that the loop interleaves (about 4 ms of a listing). Never driven: a slice is
// measured in what the processor gets done, and under a clock that stands still every
// slice would run to the end of its work, which changes what the loop interleaves.
inline int64_t work_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * one_second_ns + ts.tv_nsec;
}

// How long a loop timer waits that wakes the server to look at the rules' clock again:
// `ns` of the system's clock. The loop's timers run on its own reading of that clock,
// which a driven clock does not move, so under one they wait for nothing: the timer
// runs in the loop's next round, and a test that has advanced the clock runs the loop
// once (EVLOOP_ONCE | EVLOOP_NONBLOCK) for the rules to be looked at. Such a timer is
// always due, so that test runs the loop a round at a time: EVLOOP_NONBLOCK alone runs
// rounds until one finds nothing to do, which never comes. Every rule is decided by
// reading the clock, never by a timer's having run.
inline timeval wake_after(int64_t ns) {
    if (driven_time != nullptr)
        return {0, 0};
    return {static_cast<time_t>(ns / one_second_ns),
            static_cast<suseconds_t>(ns % one_second_ns / 1000)};
}

// A clock that a test moves by hand, in place for its lifetime (one at a time): both
// of its clocks start at the system's, rounded up to a whole second so that the
// moments a test counts from are whole, and stand still until advance() moves them.
class DrivenClock {
  public:
    DrivenClock() : saved_(driven_time) {
        timespec mono, wall;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        now_ = {static_cast<int64_t>(mono.tv_sec + 1) * second_ns,
                static_cast<int64_t>(wall.tv_sec + 1) * second_ns};
        driven_time = &now_;
    }
    ~DrivenClock() { driven_time = saved_; }
    DrivenClock(const DrivenClock &) = delete;
    DrivenClock &operator=(const DrivenClock &) = delete;

    // Moves both clocks on by `ns` nanoseconds.
    void advance(int64_t ns) {
        now_.monotonic_ns += ns;
        now_.wall_ns += ns;
    }
    // Moves both clocks on until the wall clock reads second `t`; none if it is past.
    void advance_wall_to(time_t t) {
        const int64_t ns = static_cast<int64_t>(t) * second_ns - now_.wall_ns;
        if (ns > 0)
            advance(ns);
    }
    int64_t monotonic() const { return now_.monotonic_ns; }

    static constexpr int64_t second_ns = one_second_ns;

  private:
    const DrivenTime *saved_;
    DrivenTime now_;
};
