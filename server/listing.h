// The listing page of a folder: its entries' names in byte order, each looked up for
// its kind, time and size, written as table rows. A listing is a cursor over its
// folder's table, which the listings of an unchanged folder share; the tables are
// prepared a slice at a time within one memory budget, and a listing whose table
// finds it spent waits for room.
#pragma once

#include <cstddef>
#include <event2/buffer.h>
#include <event2/bufferevent.h>

struct TraceBlock;
struct Listing;

// The connection that a listing answers, when its answer may follow from the loop.
struct ListingOwner {
    // The answer of a listing that went on from the loop has been queued.
    void (*ready)(void *arg);
    // The listing ends its connection: to make room for others, its client having
    // taken none of its page for a long while while they waited (`no_memory` false),
    // or for want of memory for its answer (true). Its answer is not sent.
    void (*end)(void *arg, bool no_memory);
    void *arg;
    // The request's trace lines, held back: a listing that goes on takes them over and
    // writes them, with its own, once its answer is queued.
    TraceBlock *trace;
    // Set to the listing while it lives, and back to null when it goes.
    Listing **slot;
    // Set when the answer follows from the loop: `ready` or `end` will be called.
    bool pending = false;
};

// Queues the directory answer for the folder `dirname` (a resource path such as "./"
// or "docs/"): the header block, with the page's length, and the start of the listing
// page, whose rows follow as listing_more() is asked for them; without `body` (a HEAD
// request) the entries are looked up all the same, but only the header block is
// queued. `found`, when given, is a descriptor that names the folder (as
// BodyFile::release_folder() gives it), taken over; else `dirname` is looked up.
// Without `owner` the whole answer is queued before the call returns, whatever it
// takes; with it, a listing whose table needs more than one slice of work, or must
// wait for room in the budget, goes on from the loop (`pending`), and one that has
// rows left to send lives on in `owner->slot`. Throws std::bad_alloc when there is no
// memory for the answer. Always returns 0.
int send_dir(bufferevent *bev, const char *dirname, bool body = true, int found = -1,
             ListingOwner *owner = nullptr);

// Puts the next piece of the page of `listing` (a few KiB of rows) into `out`, the
// output of its connection. False once the page has been put whole: the listing has
// then gone (its slot is null). Throws std::bad_alloc when `out` cannot take it.
bool listing_more(Listing *listing, evbuffer *out);

// The connection of `listing` ends: the listing goes with it.
void listing_detach(Listing *listing);

// Lets what listings keep for later ones go: at exit, once every connection is gone.
void listings_free();

// How many listings were ended to make room for others, and how many were answered
// 503 after waiting for room in vain, since the server started.
struct ListingCounts {
    size_t ended = 0;
    size_t refused = 0;
};
ListingCounts listing_counts();
