// Deadlines of connections: a moment on the monotonic clock in whole seconds, and
// the time left until it.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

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
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<int32_t>(ts.tv_sec);
    }
    int32_t at_;
};
