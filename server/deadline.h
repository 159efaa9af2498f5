// The monotonic clock, read by everything that times the server's own work, and the
// deadlines of connections: a moment on it in whole seconds, and the time left until
// it.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// The monotonic clock in nanoseconds. CLOCK_MONOTONIC_COARSE is cheaper, and its tick
// (a few milliseconds) is nothing beside a second.
inline int64_t monotonic_ns(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A moment on the monotonic clock, in whole seconds (since the machine started, so
// that 32 bits hold it for decades).
class Deadline {
  public:
    static Deadline in(int seconds) { return Deadline(now() + seconds); }
    // The time left, none once it has passed.
    timeval left() const {
        int32_t n = now();
        return {at_ > n ? at_ - n : 0, 0};
    }
    bool passed() const { return at_ <= now(); }

  private:
    explicit Deadline(int32_t at) : at_(at) {}
    static int32_t now() {
        return static_cast<int32_t>(monotonic_ns(CLOCK_MONOTONIC_COARSE) / 1'000'000'000);
    }
    int32_t at_;
};
