// The listings' budget: the bytes its tickets hold, the large tables' share of them,
// and the line of tickets that wait for room, given their turns from the loop's next
// round whenever room may have come free.
#include "listing_budget.h"

#include "clock.h"
#include "next_round.h"

namespace {

size_t held_total = 0;
size_t held_large = 0;
using Line = List<Ticket, &Ticket::link>;
Line line;

// Whether `t` fits, once it holds what it asks.
bool fits(const Ticket &t) {
    const size_t others = held_total - t.held;
    if (others == 0)
        return true;
    const size_t limit = budget_bytes + (t.small ? small_reserve : 0);
    if (others + t.want > limit)
        return false;
    const bool large = !t.small && t.want > large_bytes;
    return !large || held_large - (t.large ? t.held : 0) + t.want <= large_share;
}

void set_held(Ticket &t, size_t bytes) {
    held_total += bytes - t.held;
    if (t.large)
        held_large += bytes - t.held;
    t.held = bytes;
}

// `t` holds what it asked for, counted against the large tables' share when it is a
// large table.
void grant(Ticket &t) {
    set_held(t, 0);
    t.large = !t.small && t.want > large_bytes;
    set_held(t, t.want);
}

} // namespace

// Gives the line its turns, from the loop.
struct BudgetTurns : Job {
    bool run(int64_t until);
};
BudgetTurns turns;

bool BudgetTurns::run(int64_t) {
    for (Ticket *t; (t = budget_next_turn(monotonic_ns())) != nullptr;) {
        line.erase(t);
        grant(*t);
        t->go(t, t->arg);
    }
    return true;
}

namespace {

void offer_room(event_base *base) {
    if (!line.empty())
        defer(base, &turns);
}

} // namespace

void budget_hold(Ticket &t, size_t bytes, event_base *base) {
    const bool less = bytes < t.held;
    set_held(t, bytes);
    if (less)
        offer_room(base);
}

void budget_count_as_large(Ticket &t) {
    if (t.large)
        return;
    const size_t held = t.held;
    set_held(t, 0);
    t.large = true;
    set_held(t, held);
}

bool budget_ask(Ticket &t, size_t want, bool small, event_base *base) {
    t.want = want;
    t.small = small;
    // A small one goes at once when it fits, as it would take the line's first turn.
    if ((small || line.empty()) && fits(t)) {
        grant(t);
        return true;
    }
    if (!t.link.linked) {
        t.since = monotonic_ns();
        line.push_back(&t);
    }
    offer_room(base);
    return false;
}

void budget_release(Ticket &t, event_base *base) {
    line.erase(&t);
    budget_hold(t, 0, base);
    t.large = false;
}

bool budget_waiting() {
    return !line.empty();
}

size_t budget_held() {
    return held_total;
}

Ticket *budget_next_turn(int64_t now) {
    Ticket *least = nullptr;
    for (Ticket *t = line.front(); t != nullptr; t = Line::next(t)) {
        if (!fits(*t))
            continue;
        // In the order they came: small ones, then the oldest of those that have
        // waited their while.
        if (t->small || now - t->since >= oldest_first_ns)
            return t;
        if (least == nullptr || least->want > t->want)
            least = t;
    }
    return least;
}

bool progress_stopped(Progress &p, uint64_t count, int64_t now) {
    if (count != p.count || p.moved == 0) {
        p.count = count;
        p.moved = now;
    }
    return now - p.moved >= stopped_ns;
}
