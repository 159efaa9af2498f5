// The jobs that run from the loop's next round: a queue in the order they came, and
// one zero timer that runs it. Each round the jobs run one after another until the
// round's time is spent; those not reached, or not done, run first in the next round,
// so that every job gets its turn whatever the others take.
#include "next_round.h"

#include "clock.h"

namespace {

List<Job, &Job::link> queue;
event *timer = nullptr;
uint64_t rounds = 0; // the rounds run so far

void arm() {
    static constexpr timeval now = {0, 0};
    event_add(timer, &now);
}

void run_cb(evutil_socket_t, short, void *) {
    const int64_t until = work_ns() + next_round_ns;
    // The jobs queued before this round run in it; those queued or run again meanwhile
    // carry its number and wait for the next. A job may free others as it runs: each
    // is taken from the queue's front only when its turn comes.
    const uint64_t round = ++rounds;
    for (Job *job; (job = queue.front()) != nullptr && job->round != round;) {
        queue.erase(job);
        job->round = round;
        // A job that queued itself again as it ran (defer) stays where it is.
        if (!job->run(until) && !job->link.linked)
            queue.push_back(job);
        if (work_ns() > until)
            break;
    }
    if (!queue.empty())
        arm();
}

} // namespace

Job::~Job() {
    cancel(this);
}

bool defer(event_base *base, Job *job) {
    if (job->link.linked)
        return true;
    if (timer == nullptr && (timer = evtimer_new(base, run_cb, nullptr)) == nullptr)
        return false;
    job->round = rounds;
    queue.push_back(job);
    if (!evtimer_pending(timer, nullptr))
        arm();
    return true;
}

void cancel(Job *job) {
    queue.erase(job);
}

void next_round_free() {
    while (Job *job = queue.front())
        queue.erase(job);
    if (timer != nullptr)
        event_free(timer);
    timer = nullptr;
}
