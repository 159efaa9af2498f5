// Unit tests of the trace's lines held back behind a block written a slice at a time:
// which lines count as out for an answer that waits on its mark, the bound on what is
// held, and the hook that tells from the loop that held lines went out. The trace and
// the reports go to regular files of the test's own, on a private event base; no
// server and no connection.
#include "tmpdir.h"
#include "trace.h"

#include <event2/event.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

using testsup::TempDir;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int hook_calls = 0;
void count_hook() {
    hook_calls++;
}

// The trace and the reports in two files of a fresh folder, from a loop of their own;
// closed (everything written) by close() or at the end.
struct Traced {
    TempDir dir;
    std::unique_ptr<event_base, void (*)(event_base *)> base{event_base_new(), event_base_free};
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool open_ = true;

    Traced() {
        hook_calls = 0;
        trace_open(base.get(), out, err);
        trace_on_out(count_hook);
    }
    ~Traced() { close(); }
    Traced(const Traced &) = delete;
    Traced &operator=(const Traced &) = delete;

    // Runs what the loop has ready now, without waiting.
    void loop_once() { event_base_loop(base.get(), EVLOOP_NONBLOCK); }
    void close() {
        if (!open_)
            return;
        trace_on_out(nullptr);
        trace_close();
        ::close(out);
        ::close(err);
        open_ = false;
    }
    std::string trace() {
        trace_flush();
        return read_file(dir / "out");
    }
    std::string reports() {
        trace_flush();
        return read_file(dir / "err");
    }
};

// Lines and reports made between a block's slices are held until the block is done:
// an answer whose mark covers any of them waits, one whose mark does not goes on, and
// the lines of the block's own slices go out at once, before them.
TEST(trace_hold, AMarkIsOutOnlyOnceEveryLineUpToItHasGoneOut) {
    Traced t;
    trace_begin("before_claim");
    const uint64_t before = trace_made();
    EXPECT_TRUE(trace_out(before));

    ASSERT_TRUE(trace_claim());
    EXPECT_FALSE(trace_claim()); // one block at a time
    trace_entry("within/first");
    const uint64_t within = trace_made();
    EXPECT_TRUE(trace_out(within)) << "the block's own lines are not held";
    trace_claim_slice(false);

    trace_begin("between");
    errno = ENOENT;
    report_lookup_failed();
    const uint64_t between = trace_made();
    EXPECT_EQ(between, within + 2);
    EXPECT_TRUE(trace_out(within));
    EXPECT_FALSE(trace_out(between - 1)) << "a held trace line";
    EXPECT_FALSE(trace_out(between)) << "a held report";
    EXPECT_EQ(t.reports(), "") << "the report waits behind the block too";

    trace_claim_slice(true);
    trace_entry("within/second");
    trace_listing_done();
    EXPECT_FALSE(trace_out(between));
    t.loop_once();
    EXPECT_EQ(hook_calls, 0) << "nothing has gone out yet";

    trace_unclaim();
    EXPECT_TRUE(trace_out(between));
    EXPECT_EQ(hook_calls, 0) << "the hook runs from the loop, not from within trace_unclaim";
    t.loop_once();
    EXPECT_EQ(hook_calls, 1);
    t.loop_once();
    EXPECT_EQ(hook_calls, 1) << "told once for each release";

    EXPECT_EQ(t.trace(), "******************** begin call before_claim.........\n"
                         "############# path = within/first\n"
                         "############# path = within/second\n"
                         "################# Dir Read OK !!!!!!!!!!!!!!\n"
                         "******************** begin call between.........\n");
    EXPECT_EQ(t.reports(), "open file err:: No such file or directory\n");

    // A block that holds nobody back tells nobody.
    ASSERT_TRUE(trace_claim());
    trace_claim_slice(false);
    trace_claim_slice(true);
    trace_unclaim();
    t.loop_once();
    EXPECT_EQ(hook_calls, 1);
}

// What is held is bounded: once 4 MiB are held, trace_held_full() tells the
// connections to stop reading; the lines held meanwhile are all kept, in order, and go
// out whole once the block is done.
TEST(trace_hold, HeldLinesPastTheirBoundAreKeptAndSaidFull) {
    Traced t;
    ASSERT_TRUE(trace_claim());
    trace_claim_slice(false);
    const std::string text(16 << 10, 'r');
    const size_t line_bytes = text.size() + 6; // "buf[" and "]\n"
    size_t lines = 0;
    while (!trace_held_full()) {
        trace_request(text.c_str());
        lines++;
        ASSERT_LE(lines, 1000u) << "never full";
    }
    EXPECT_EQ(lines, ((4u << 20) + line_bytes - 1) / line_bytes) << "full at 4 MiB, not before";
    // Lines still made (the ends of connections, say) are held as well.
    for (int i = 0; i < 16; i++)
        trace_request(text.c_str());
    lines += 16;
    EXPECT_TRUE(trace_held_full());
    EXPECT_FALSE(trace_out(trace_made()));
    trace_claim_slice(true);
    trace_unclaim();
    EXPECT_FALSE(trace_held_full());
    EXPECT_TRUE(trace_out(trace_made()));
    t.loop_once();
    EXPECT_EQ(hook_calls, 1);
    t.close();
    const std::string written = read_file(t.dir / "out");
    EXPECT_EQ(written.size(), lines * line_bytes) << "a held line was lost";
    EXPECT_EQ(read_file(t.dir / "err"), "") << "nothing dropped, nothing to say";
}

} // namespace
