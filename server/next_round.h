// Work that the loop runs a slice at a time, from its next round on: one zero timer
// for every such job, and one budget of time a round (about 4 ms) that all of them
// share, so that however many jobs wait, the loop polls its sockets again soon.
#pragma once

#include "intrusive_list.h"

#include <cstdint>
#include <event2/event.h>

// The time that all jobs share in one round, on the work clock. Only a test changes
// it: at 0 each job does the least it does in a round, so that a few thousand lines
// take many rounds, as a large folder's do.
inline int64_t next_round_ns = 4'000'000;

struct Job {
    virtual ~Job();
    // Does what it can of its work until the work clock (work_ns() of clock.h) passes
    // `until`. True when it is done for now; false to be run again next round.
    virtual bool run(int64_t until) = 0;
    ListLink<Job> link;
    uint64_t round = 0; // the round it last ran in, or was queued in
};

// Runs `job` from the loop of `base`, in the next round and each round after until it
// is done; one that is queued already stays where it is. False when the loop refused
// its timer.
bool defer(event_base *base, Job *job);
// Takes `job` off the queue; a job that is freed is taken off by its destructor.
void cancel(Job *job);
// Frees the timer, the queue left empty: at exit, and between a test's loops.
void next_round_free();
