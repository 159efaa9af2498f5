// The deadlines of connections: a moment on the rules' clock (clock.h) in whole
// seconds, the time left until it, and the one length of a second that all of them are
// counted in.
#pragma once

#include "clock.h"

#include <cstdint>
#include <sys/time.h>

// How long a second of the deadlines lasts, in nanoseconds: a real second, which
// nothing in the server changes. The connection's tests shorten it (to milliseconds),
// so that its limits of a minute and of five seconds pass as quickly.
inline int64_t deadline_second_ns = 1'000'000'000;

// A moment on the rules' clock, in whole seconds, held in 32 bits and compared across
// their wrap.
class Deadline {
  public:
    static Deadline in(int seconds) { return Deadline(now() + static_cast<uint32_t>(seconds)); }
    // `seconds` as a time-out for the loop.
    static timeval span(int seconds) {
        const int64_t us = int64_t{seconds} * (deadline_second_ns / 1000);
        return {us / 1'000'000, us % 1'000'000};
    }
    // The whole seconds left, none once it has passed.
    int seconds_left() const {
        const auto left = static_cast<int32_t>(at_ - now());
        return left > 0 ? left : 0;
    }
    bool passed() const { return seconds_left() == 0; }

  private:
    explicit Deadline(uint32_t at) : at_(at) {}
    static uint32_t now() { return static_cast<uint32_t>(monotonic_ns() / deadline_second_ns); }
    uint32_t at_;
};
