// The intake of a request's bytes: when the bytes read on a connection are taken as a
// request, and the caps and pauses that keep one client from holding the server or
// filling the trace. A plain record and the rules over the bytes of a head; it reads
// no socket and knows no loop, only the rules' clock (clock.h) for its pauses.
#pragma once

#include "request.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// What a connection may send without making a request that is answered; like the
// time limit, it keeps one client from holding the server (and filling the trace). A
// head that has not ended by then is answered as far as its lines have come.
inline constexpr size_t request_max = 64 << 10;
// How many reads a connection may take without making a request that is answered,
// each traced in a block of its own (about 110 bytes of banners): with at least one
// byte a read, the trace a client causes stays within about twice what it sent, plus
// 14 KiB. The pauses below make this many take over a minute, so that the request's
// deadline comes first for a head sent a byte at a time.
inline constexpr uint8_t reads_max = 128;
// Tiny reads (fewer than read_max bytes: all the socket had) that may bring a piece of
// a head with no pause after them: a head cut across a few segments is read as they
// come. After those, each tiny read is followed by a pause before the next, 10 ms
// after the first such and doubling to 1 s, so that the kernel gathers what comes
// meanwhile: a head sent a byte per write, at 5 ms or 50 ms a byte, comes in few
// enough reads. A read of a whole read_max is never followed by one: more waits.
inline constexpr uint8_t quick_reads = 8;
inline constexpr uint32_t first_rest_ms = 10, rest_max_ms = 1000;

// What the bytes read so far make.
struct Take {
    enum Kind : uint8_t {
        Wait,    // nothing to take yet: the bytes from `start` on wait for more
        Request, // a request, from `start` on
        TooLong  // a request line too long for a read (414), from `start` on
    } kind;
    size_t start; // where the request line begins, past empty lines
};

// One connection's intake, from its first bytes to its request. No member has a
// default, so that the record can share its room once the request is taken; a fresh
// one is Intake{}.
struct Intake {
    uint8_t reads;       // reads taken, up to reads_max
    uint8_t tiny;        // of them, those that took fewer than read_max bytes
    uint16_t pending;    // bytes at the input's front that wait for the rest of their request
    uint32_t received;   // request bytes read so far
    uint32_t rest_until; // while resting: the moment to read again, in ms on the rules' clock

    // Counts a read of `fresh` new bytes (none: the peer's end came).
    void count(size_t fresh);
    // Whether `bytes`, all that waits (the pending bytes, then those of the last read),
    // are taken as a request now, `eof` telling that the peer has ended its side. A
    // request line with a protocol is read on to the empty line that ends its head,
    // however its bytes were cut; one without a protocol has no head, and is taken as
    // soon as it has ended; at the caps, what has come is taken as it stands.
    Take take(std::string_view bytes, bool eof) const;
    // Whether the connection has read what it may without an answered request, `n`
    // bytes waiting: request_max bytes, or reads_max reads.
    bool spent(size_t n) const;
    // The pause before the next read, after one of `fresh` bytes that made no request:
    // 0 to read on at once. Starts the pause on the rules' clock.
    uint32_t rest(size_t fresh);
    // Whether the pause has ended.
    bool rested() const;
    // How long is left of the pause, in ms (0 once it has ended).
    uint32_t rest_left() const;
};

// The pause after the `tiny`-th tiny read.
uint32_t rest_after(uint8_t tiny);
