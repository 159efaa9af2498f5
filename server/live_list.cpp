// The lists of the live connections and the timers that walk them. A record is on
// exactly one list from its start to its end, the one of its phase, so that moving it
// costs O(1) and each walk meets only the records it is for:
//
//   list      phases                    walked by
//   looking   Starting, Ending          the look, once, from the loop's next round
//   resting   Resting, Held             the rest timer, the trace's hook, the sweep
//   awaiting  AwaitingTrace             the trace's hook, in the order they came
//   rest      every other               the sweep
//
// Every deadline is kept by one sweep each second, read off the rules' clock
// (clock.h), not by a time-out on each event: a time-out costs the loop's heap an
// insertion and a removal for every connection, and another pair each time it moves
// (after each write of an answer), and the loop times it on its own reading of the
// clock, which a test's driven clock does not move. The sweep runs while any
// connection lives, and ends each one whose deadline has passed, within a second
// after it. The rest timer walks every resting record when it runs, to end the rests
// that are over and find the next: O(resting), a handful of slow heads at a time.
#include "live_list.h"

#include "clock.h"
#include "next_round.h"

#include <algorithm>

namespace {

using ConnList = List<Conn, &Conn::link>;

ConnList looking, resting, awaiting, others;
LiveHooks hooks{};
event *sweeper = nullptr, *rest_timer = nullptr;
uint32_t rest_armed_ms = 0; // the moment the rest timer runs, while it is pending

ConnList *list_of(Phase phase) {
    switch (phase) {
    case Phase::Starting:
    case Phase::Ending: return &looking;
    case Phase::Resting:
    case Phase::Held: return &resting;
    case Phase::AwaitingTrace: return &awaiting;
    case Phase::Closed: return nullptr;
    default: return &others;
    }
}

bool timed(Phase phase) {
    return phase == Phase::Waiting || phase == Phase::Held || phase == Phase::Reading ||
           phase == Phase::Resting || phase == Phase::Sending || phase == Phase::Lingering;
}

uint32_t now_ms() {
    return static_cast<uint32_t>(monotonic_ns() / 1'000'000);
}

// Ends, through the hook, each connection of `list` whose deadline has passed.
void sweep_list(ConnList &list) {
    Conn *next = nullptr;
    for (Conn *c = list.front(); c != nullptr; c = next) {
        next = ConnList::next(c);
        if (timed(c->phase) && c->deadline.passed())
            hooks.timed_out(c);
    }
}

void sweep_cb(evutil_socket_t, short, void *) {
    sweep_list(others);
    sweep_list(resting);
    if (!others.empty() || !resting.empty() || !looking.empty() || !awaiting.empty()) {
        const timeval second = wake_after(one_second_ns);
        event_add(sweeper, &second);
    }
}

// The Starting and Ending connections, each read once from the loop's next round:
// the job runs after the loop has polled its sockets again, when a new client's
// request and an answered client's end have most often come. Those that enter the
// list meanwhile wait for the round after.
struct Look final : Job {
    bool run(int64_t until) override {
        for (size_t n = looking.size(); n > 0 && !looking.empty(); n--) {
            Conn *c = looking.front();
            hooks.look(c);
            if (c == looking.front()) // the hook left it: it goes on in its phase
                break;
            if (work_ns() > until)
                break;
        }
        return looking.empty();
    }
} look;
event_base *look_base = nullptr;

void rest_cb(evutil_socket_t, short, void *) {
    rest_armed_ms = 0;
    uint32_t soonest = UINT32_MAX;
    Conn *next = nullptr;
    for (Conn *c = resting.front(); c != nullptr; c = next) {
        next = ConnList::next(c);
        if (c->phase != Phase::Resting)
            continue; // Held: woken by the trace's hook alone
        if (c->intake.rested())
            hooks.rested(c);
        else
            soonest = std::min(soonest, c->intake.rest_left());
    }
    if (soonest != UINT32_MAX)
        rest_on(event_get_base(rest_timer), soonest);
}

} // namespace

void live_hooks(const LiveHooks &h) {
    hooks = h;
}

void set_phase(Conn *c, Phase next) {
    if (ConnList *from = list_of(c->phase); from != nullptr && c->link.linked)
        from->erase(c);
    c->phase = next;
    if (ConnList *to = list_of(next); to != nullptr) {
        to->push_back(c);
        if (to == &looking)
            defer(look_base, &look);
    }
}

bool sweep_on(event_base *base) {
    if (sweeper == nullptr && (sweeper = evtimer_new(base, sweep_cb, nullptr)) == nullptr)
        return false;
    if (evtimer_pending(sweeper, nullptr))
        return true;
    const timeval second = wake_after(one_second_ns);
    return event_add(sweeper, &second) == 0;
}

bool look_on(event_base *base) {
    look_base = base;
    // The job's timer is made by its first defer; a loop that refuses it is found here,
    // before the connection is put on the list.
    return look.link.linked || defer(base, &look);
}

bool rest_on(event_base *base, uint32_t ms) {
    if (rest_timer == nullptr && (rest_timer = evtimer_new(base, rest_cb, nullptr)) == nullptr)
        return false;
    const uint32_t at = now_ms() + ms;
    if (evtimer_pending(rest_timer, nullptr) && static_cast<int32_t>(rest_armed_ms - at) <= 0)
        return true;
    const timeval wait = wake_after(static_cast<int64_t>(ms) * 1'000'000);
    if (event_add(rest_timer, &wait) != 0)
        return false;
    rest_armed_ms = at;
    return true;
}

void each_awaiting(bool (*fn)(Conn *c)) {
    Conn *next = nullptr;
    for (Conn *c = awaiting.front(); c != nullptr; c = next) {
        next = ConnList::next(c);
        if (!fn(c))
            return;
    }
}

void each_resting(void (*fn)(Conn *c)) {
    Conn *next = nullptr;
    for (Conn *c = resting.front(); c != nullptr; c = next) {
        next = ConnList::next(c);
        fn(c);
    }
}

void live_free_all(void (*release)(Conn *c)) {
    for (ConnList *list : {&looking, &resting, &awaiting, &others})
        while (Conn *c = list->front())
            release(c);
    cancel(&look);
    for (event **ev : {&sweeper, &rest_timer}) {
        if (*ev != nullptr)
            event_free(*ev);
        *ev = nullptr;
    }
    rest_armed_ms = 0;
}
