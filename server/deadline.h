// The deadlines of connections: a moment on the rules' clock (clock.h), in
// milliseconds, and whether it has passed.
#pragma once

#include "clock.h"

#include <cstdint>

// A moment on the rules' clock in whole milliseconds, held in 32 bits and compared
// across their wrap (every 49 days): a connection's deadlines lie a minute ahead at
// most. Counted in milliseconds rather than seconds, a rule of a minute ends a
// connection a minute after it began, not at the next whole second past 59.
class Deadline {
  public:
    static Deadline in(int seconds) {
        return Deadline(now() + static_cast<uint32_t>(seconds) * 1000);
    }
    bool passed() const { return static_cast<int32_t>(at_ - now()) <= 0; }

  private:
    explicit Deadline(uint32_t at) : at_(at) {}
    static uint32_t now() { return static_cast<uint32_t>(monotonic_ns() / 1'000'000); }
    uint32_t at_;
};
