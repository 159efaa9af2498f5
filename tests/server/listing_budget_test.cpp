// The listings' budget: which asks go at once, the order of the line's turns on a
// driven clock, room handed on from the loop, and the rule that tells a client that
// has stopped taking its page.
#include "fixture.h"
#include "listing_budget.h"
#include "next_round.h"

#include <event2/event.h>
#include <memory>
#include <vector>

namespace {

constexpr size_t MiB = 1 << 20;

// A private loop, and tickets that note the order in which the line let them go on;
// at its end, the budget holds nothing again.
class Line {
  public:
    Line() : base_(event_base_new(), event_base_free) {}
    ~Line() {
        for (auto &t : tickets_)
            budget_release(*t, base_.get());
        next_round_free();
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    void hold(Ticket &t, size_t bytes) { budget_hold(t, bytes, base_.get()); }

    // A ticket that holds `held` bytes without asking.
    Ticket &holding(size_t held) {
        Ticket &t = make();
        budget_hold(t, held, base_.get());
        return t;
    }
    // A ticket that asks for `want`; true in `*went` when it went at once.
    Ticket &asking(size_t want, bool small, bool *went = nullptr) {
        Ticket &t = make();
        const bool now = budget_ask(t, want, small, base_.get());
        if (went != nullptr)
            *went = now;
        return t;
    }
    void release(Ticket &t) { budget_release(t, base_.get()); }
    // Runs the loop's next round, where the line gets its turns.
    void round() { event_base_loop(base_.get(), EVLOOP_ONCE | EVLOOP_NONBLOCK); }
    // The tickets let go on from the line so far, in order, by their place in tickets_.
    std::vector<size_t> went;

  private:
    static void noted(Ticket *t, void *arg) {
        auto *self = static_cast<Line *>(arg);
        for (size_t i = 0; i < self->tickets_.size(); i++)
            if (self->tickets_[i].get() == t)
                self->went.push_back(i);
    }
    Ticket &make() {
        tickets_.push_back(std::make_unique<Ticket>(noted, this));
        return *tickets_.back();
    }

    std::unique_ptr<event_base, void (*)(event_base *)> base_;
    std::vector<std::unique_ptr<Ticket>> tickets_;
};

// An ask goes at once when it fits beside what others hold: any ask when nothing else
// holds anything, a small one also within the reserve, a large one only within the
// large tables' share.
TEST(Budget, AsksGoAtOnceWhenTheyFit) {
    struct Case {
        const char *what;
        size_t others, others_large, want;
        bool small, goes;
    } cases[] = {
        {"anything when nothing is held", 0, 0, 10 * budget_bytes, false, true},
        {"a middling one with room", budget_bytes - 8 * MiB, 0, 8 * MiB, false, true},
        {"a middling one past the budget", budget_bytes - 7 * MiB, 0, 8 * MiB, false, false},
        {"a small one within the reserve", budget_bytes, 0, small_reserve, true, true},
        {"a small one past the reserve", budget_bytes + MiB, 0, small_reserve, true, false},
        {"a large one within its share", 10 * MiB, large_share - 10 * MiB - 1, 10 * MiB, false,
         true},
        {"a large one past its share", 10 * MiB, large_share - 9 * MiB, 10 * MiB, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Line line;
        if (c.others > 0)
            line.holding(c.others);
        if (c.others_large > 0)
            line.asking(c.others_large, false);
        bool went = false;
        line.asking(c.want, c.small, &went);
        EXPECT_EQ(went, c.goes);
        EXPECT_EQ(budget_waiting(), !c.goes);
    }
}

// The line's turns, among the tickets that fit: small ones first in the order they
// came, and the oldest once it has waited oldest_first_ns; then the one that asks
// least.
TEST(Budget, TurnsGoToSmallThenLeastAskedThenTheOldest) {
    TestClock clock;
    Line line;
    Ticket &hog = line.holding(budget_bytes + small_reserve); // 0
    Ticket &first = line.asking(30 * MiB, false);             // 1
    line.asking(20 * MiB, false);                             // 2
    clock.at(1000);
    line.asking(1 * MiB, true);  // 3
    line.asking(8 * MiB, false); // 4
    line.asking(2 * MiB, true);  // 5
    line.round();
    EXPECT_TRUE(line.went.empty());

    // Room for small ones only, then for one middling one: the least asked goes.
    line.hold(hog, budget_bytes + small_reserve - 3 * MiB);
    line.round();
    EXPECT_EQ(line.went, (std::vector<size_t>{3, 5}));
    line.hold(hog, budget_bytes - 12 * MiB);
    line.round();
    EXPECT_EQ(line.went, (std::vector<size_t>{3, 5, 4}));

    // Once the oldest have waited their while, the oldest that fits goes before a
    // newcomer that asks less; one that does not fit holds nobody up.
    clock.at(3000);
    line.asking(1 * MiB, false); // 6
    line.round();
    EXPECT_EQ(line.went, (std::vector<size_t>{3, 5, 4, 6}));
    line.asking(1 * MiB, false); // 7
    line.release(hog);
    line.round();
    EXPECT_EQ(line.went, (std::vector<size_t>{3, 5, 4, 6, 1, 7}));
    line.release(first);
    line.round();
    EXPECT_EQ(line.went, (std::vector<size_t>{3, 5, 4, 6, 1, 7, 2}));
}

// Room freed is offered from the loop, never within the call that frees it.
TEST(Budget, RoomFreedIsHandedOnFromTheLoop) {
    Line line;
    Ticket &hog = line.holding(budget_bytes - 3 * MiB);
    bool went = true;
    line.asking(4 * MiB, false, &went);
    EXPECT_FALSE(went);
    line.release(hog);
    EXPECT_TRUE(line.went.empty());
    line.round();
    EXPECT_EQ(line.went, (std::vector<size_t>{1}));
    EXPECT_EQ(budget_held(), 4 * MiB);
}

// A client has stopped only when the count of its page's bytes it acknowledged has
// stood still for stopped_ns: any movement, however small or late, starts it again.
TEST(Progress, StoppedOnlyAfterTheCountStandsStillForAMinute) {
    Progress p;
    struct Step {
        int64_t at_ms;
        uint64_t count;
        bool stopped;
    } steps[] = {
        {0, 0, false},           {59'999, 0, false},      {60'000, 0, true},
        {60'001, 1, false},      {120'000, 1, false},     {120'001, 1, true},
        {120'001, 65536, false}, {180'000, 65536, false}, {180'001, 65536, true},
    };
    for (const Step &s : steps)
        EXPECT_EQ(progress_stopped(p, s.count, s.at_ms * 1'000'000 + 1), s.stopped) << s.at_ms;
}

} // namespace
