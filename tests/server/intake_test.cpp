// Unit tests of the intake: when a head's bytes are taken as a request, the caps that
// end a connection that makes none, and the pauses between the reads of a head that
// comes in tiny pieces, shown on the driven clock without a socket.
#include "fixture.h"
#include "intake.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr int64_t ms_ns = 1'000'000;

Intake after_reads(uint8_t reads) {
    Intake in{};
    for (uint8_t i = 0; i < reads; i++)
        in.count(1);
    return in;
}

} // namespace

// What the bytes read so far make, however their lines end, at the peer's end and at
// the caps.
TEST(intake, TakesAHeadOnceItHasComeOrAtTheCaps) {
    const std::string no_end = "GET /" + std::string(read_max - 5, 'a');
    const std::string open = "GET /a HTTP/1.1\r\nRange: bytes=0-1\r\n";
    struct Row {
        const char *what;
        std::string bytes;
        bool eof;
        uint8_t reads;
        Take::Kind kind;
        size_t start;
    } rows[] = {
        {"nothing", "", false, 0, Take::Wait, 0},
        {"empty lines alone", "\r\n\n\r\n\r", false, 1, Take::Wait, 5},
        {"empty lines alone, then the end", "\r\n\n", true, 1, Take::Wait, 3},
        {"a whole head, CRLF", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", false, 1, Take::Request, 0},
        {"a whole head, bare LF", "GET /a HTTP/1.1\nRange: bytes=0-1\n\n", false, 1, Take::Request,
         0},
        {"a whole head after empty lines", "\n\r\nGET /a HTTP/1.1\n\n", false, 1, Take::Request, 3},
        {"a head on its way", open, false, 1, Take::Wait, 0},
        {"a head on its way, then the end", open, true, 1, Take::Request, 0},
        {"a head on its way at the reads' cap", open, false, reads_max, Take::Request, 0},
        {"a head on its way one read short of it", open, false, reads_max - 1, Take::Wait, 0},
        {"a request line without a protocol", "GET /a\n", false, 1, Take::Request, 0},
        {"a request line that has not ended", "GET /a HTTP/1.1\r", false, 1, Take::Wait, 0},
        {"a request line that has not ended, then the end", "GET /a", true, 1, Take::Request, 0},
        {"a request line one byte short of too long", no_end.substr(1), false, 1, Take::Wait, 0},
        {"a request line too long for a read", no_end, false, 1, Take::TooLong, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Take take = after_reads(row.reads).take(row.bytes, row.eof);
        EXPECT_EQ(take.kind, row.kind);
        EXPECT_EQ(take.start, row.start);
    }
    // request_max bytes of a head on its way are taken as they stand; one fewer waits.
    std::string big = open + "X: " + std::string(request_max, 'x');
    EXPECT_EQ(after_reads(20).take(big.substr(0, request_max), false).kind, Take::Request);
    EXPECT_EQ(after_reads(20).take(big.substr(0, request_max - 1), false).kind, Take::Wait);
}

// A connection has read what it may at reads_max reads, at request_max bytes waiting,
// or past request_max bytes read in all (empty lines and dropped bytes count).
TEST(intake, CapsEndAConnectionThatMakesNoRequest) {
    EXPECT_FALSE(after_reads(reads_max - 1).spent(0));
    EXPECT_TRUE(after_reads(reads_max).spent(0));
    EXPECT_FALSE(after_reads(1).spent(request_max - 1));
    EXPECT_TRUE(after_reads(1).spent(request_max));
    Intake in{};
    in.count(request_max);
    EXPECT_FALSE(in.spent(0));
    in.count(1);
    EXPECT_TRUE(in.spent(0));
    // Reads stop counting at the cap; the peer's end is no read.
    Intake at_cap = after_reads(reads_max);
    at_cap.count(1);
    at_cap.count(0);
    EXPECT_EQ(at_cap.reads, reads_max);
    Intake ended{};
    ended.count(0);
    EXPECT_EQ(ended.reads, 0);
}

// No pause after the first few reads, so that a head cut across a few segments is read
// as they come; then one after each read that took all the socket had, from 10 ms and
// doubling to 1 s, ending exactly when it says on the rules' clock. A read of a whole
// read_max is never followed by one: more waits in the socket.
TEST(intake, PausesComeAfterAFewTinyReadsAndDoubleToASecond) {
    for (uint8_t tiny = 1; tiny <= quick_reads; tiny++)
        EXPECT_EQ(rest_after(tiny), 0u) << tiny << " tiny reads";
    const uint32_t after[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    for (uint8_t i = 0; i < std::size(after); i++)
        EXPECT_EQ(rest_after(quick_reads + 1 + i), after[i])
            << quick_reads + 1 + i << " tiny reads";
    EXPECT_EQ(rest_after(reads_max), rest_max_ms);
    EXPECT_EQ(rest_after(UINT8_MAX), rest_max_ms);

    TestClock clock;
    for (uint8_t reads : {uint8_t{1}, quick_reads, uint8_t{quick_reads + 1}, uint8_t{20}}) {
        SCOPED_TRACE(reads);
        Intake in = after_reads(reads);
        Intake whole = in;
        EXPECT_EQ(whole.rest(read_max), 0u);
        EXPECT_TRUE(whole.rested());
        const uint32_t ms = in.rest(1);
        EXPECT_EQ(ms, rest_after(reads));
        EXPECT_EQ(in.rest_left(), ms);
        if (ms > 0) {
            clock.advance((ms - 1) * ms_ns);
            EXPECT_FALSE(in.rested());
            EXPECT_EQ(in.rest_left(), 1u);
            clock.advance(ms_ns);
        }
        EXPECT_TRUE(in.rested());
        EXPECT_EQ(in.rest_left(), 0u);
    }
}

namespace {

// A client that writes `head` a byte every `pace_ms`, against a connection that reads
// as the intake says: each read takes all that the kernel has gathered by then, read_max
// bytes at most, and the next follows once its pause is over and a byte has come.
struct Reads {
    size_t count = 0;      // reads until the head was taken
    int64_t taken_ms = -1; // when it was taken, from the first byte
    int64_t last_byte_ms = 0;
    size_t bytes = 0; // read by then
};

Reads read_paced(const std::string &head, int64_t pace_ms) {
    TestClock clock;
    Intake in{};
    Reads r;
    r.last_byte_ms = static_cast<int64_t>(head.size() - 1) * pace_ms;
    size_t have = 0; // bytes read so far
    int64_t now = 0;
    while (have < head.size() && now < 60'000) {
        // The next read comes when its pause is over and a byte has come.
        now = std::max(now + in.rest_left(), static_cast<int64_t>(have) * pace_ms);
        clock.at(now);
        const size_t came = std::min(head.size(), static_cast<size_t>(now / pace_ms) + 1);
        const size_t fresh = std::min(came - have, read_max);
        have += fresh;
        in.count(fresh);
        r.count++;
        if (in.take(std::string_view(head).substr(0, have), false).kind != Take::Wait) {
            r.taken_ms = now;
            r.bytes = have;
            return r;
        }
        in.rest(fresh);
    }
    return r;
}

// A browser's head of `n` bytes, its lines ended by `eol`, with Range last.
std::string browser_head(size_t n, const std::string &eol) {
    std::string head = "GET /video.webm HTTP/1.1" + eol + "Host: localhost:8080" + eol +
                       "User-Agent: Mozilla/5.0 (X11; Linux x86_64)" + eol;
    const std::string range = "Range: bytes=100-199" + eol + eol;
    const std::string cookie = "Cookie: ";
    head += cookie + std::string(n - head.size() - cookie.size() - eol.size() - range.size(), 'c') +
            eol + range;
    return head;
}

} // namespace

// An honest head of about 1 KiB sent a byte per write, at 5 ms or at 50 ms a byte,
// is taken whole well within the request's minute and in far fewer reads than the
// cap, at most a second's pause after its last byte; a head cut in a few segments is
// read as they come, with no pause.
TEST(intake, HeadSentAByteAtATimeIsTakenWholeWithinItsMinute) {
    for (const std::string eol : {"\r\n", "\n"}) {
        for (const int64_t pace : {5, 50}) {
            SCOPED_TRACE(testing::Message() << pace << " ms a byte, line end " << eol.size());
            const std::string head = browser_head(1024, eol);
            ASSERT_EQ(head.size(), 1024u);
            const Reads r = read_paced(head, pace);
            ASSERT_GE(r.taken_ms, 0) << "not taken within the minute";
            EXPECT_EQ(r.bytes, head.size()) << "taken before it had come whole";
            EXPECT_LT(r.taken_ms, 60'000);
            EXPECT_LE(r.taken_ms - r.last_byte_ms, int64_t{rest_max_ms});
            EXPECT_LT(r.count, size_t{reads_max});
        }
    }
    // A head in a few segments: a read each, as it comes.
    const std::string head = browser_head(1024, "\r\n");
    Intake in{};
    for (int i = 0; i < quick_reads; i++) {
        in.count(head.size() / quick_reads);
        EXPECT_EQ(in.rest(head.size() / quick_reads), 0u) << "a pause after segment " << i + 1;
    }
}

// However a client cuts what it sends, one byte at each read, the reads it causes
// stay at reads_max within the request's minute: the trace it causes stays within its
// bytes and their blocks' banners.
TEST(intake, ClientThatSendsAByteForEachReadCausesFewReads) {
    TestClock clock;
    Intake in{};
    int64_t now = 0;
    size_t reads = 0;
    while (now < 60'000 && !in.spent(reads)) {
        in.count(1);
        reads++;
        now += in.rest(1);
        clock.at(now);
    }
    EXPECT_LE(reads, size_t{reads_max});
    EXPECT_GT(reads, size_t{quick_reads});
}
