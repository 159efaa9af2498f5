// The rules of the intake: when the bytes of a head are taken, the caps, and the
// pauses between the reads of a head that comes in tiny pieces.
#include "intake.h"

#include "clock.h"

#include <algorithm>

namespace {

uint32_t now_ms() {
    return static_cast<uint32_t>(monotonic_ns() / 1'000'000);
}

// Whether the connection has read what it may by its reads and the bytes that wait:
// what has come is then taken as it stands.
bool at_cap(const Intake &in, size_t n) {
    return n >= request_max || in.reads >= reads_max;
}

} // namespace

void Intake::count(size_t fresh) {
    received += static_cast<uint32_t>(fresh);
    if (fresh > 0 && reads < reads_max)
        reads++;
    if (fresh > 0 && fresh < read_max && tiny < UINT8_MAX)
        tiny++;
}

Take Intake::take(std::string_view bytes, bool eof) const {
    const HeadScan scan = scan_head(bytes.data(), bytes.size());
    bool now = true;
    switch (scan.state) {
    case HeadScan::Blank: now = false; break;
    case HeadScan::TooLong: return {Take::TooLong, scan.start};
    case HeadScan::Bare:
    case HeadScan::Whole: break;
    case HeadScan::Unended: now = eof; break;
    case HeadScan::Open: now = eof || at_cap(*this, bytes.size()); break;
    }
    return {now ? Take::Request : Take::Wait, scan.start};
}

bool Intake::spent(size_t n) const {
    return at_cap(*this, n) || received > request_max;
}

uint32_t rest_after(uint8_t tiny) {
    if (tiny <= quick_reads)
        return 0;
    const unsigned doublings = std::min(tiny - quick_reads - 1, 7);
    return std::min(first_rest_ms << doublings, rest_max_ms);
}

uint32_t Intake::rest(size_t fresh) {
    const uint32_t ms = fresh < read_max ? rest_after(tiny) : 0;
    rest_until = now_ms() + ms;
    return ms;
}

bool Intake::rested() const {
    return static_cast<int32_t>(rest_until - now_ms()) <= 0;
}

uint32_t Intake::rest_left() const {
    const auto left = static_cast<int32_t>(rest_until - now_ms());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}
