// The server's trace on standard output and its failure reports on standard error:
// every fixed line the server prints, one function each, so that the whole trace can
// be read in one place. Lines carry the bytes that a printf of their format would
// give, except that a client's controls, backslashes and C1 controls are written as
// \xHH (in its fields CR and LF too, in its request text a "]" before a line end);
// their writing never blocks the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <event2/event.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// From now on the trace goes to `out_fd` and the reports to `err_fd` from the loop of
// `base`: what is left of a loop round's lines at the end of the round, without
// blocking.
void trace_open(event_base *base, int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO);
// Whether the trace reaches nobody (its descriptor is /dev/null): its lines are not
// made at all.
bool trace_unread();
// Writes the lines made so far, the trace first, as far as the descriptors take them
// without blocking; called before an answer is written, so that they come before it.
void trace_flush();
// Writes what the descriptors take at once of what is left, says what was dropped,
// and stops using the loop and the descriptors given to trace_open: later lines go to
// standard output and error at once.
void trace_close();

// A request's trace lines held back, to be written later as one block: while a block
// gathers (trace_gather), the trace lines made go into it instead of the trace, and
// trace_commit writes them, whole, after the lines made before it. Reports are never
// held back: a report first writes the lines held so far.
struct TraceBlock {
    std::string text;
    std::vector<size_t> ends; // where each line ends in `text`
};
// From now on the trace lines go into `block`; null: into the trace again.
void trace_gather(TraceBlock *block);
// Writes the lines of `block` into the trace and empties it.
void trace_commit(TraceBlock &block);
// A block too long to be written at once is written a slice at a time, and still as
// one block: from trace_claim (false when another block holds the claim) until
// trace_unclaim, the lines made between the claimant's slices, reports too, wait and
// follow the block in the order they were made. A claim starts within a slice;
// trace_claim_slice(false) ends a slice, trace_claim_slice(true) begins the next.
bool trace_claim();
void trace_claim_slice(bool within);
void trace_unclaim();

// How many trace lines and reports have been made so far: a mark that an answer
// waits on, taken once the request's last line before its answer is made.
uint64_t trace_made();
// Whether every line and report made up to `mark` has left the server's hands: on its
// descriptor, pending in a sink, or counted as dropped; false while any of them is
// held back behind a block written a slice at a time (trace_claim).
bool trace_out(uint64_t mark);
// Whether the lines held back behind a block have reached their bound (4 MiB): while
// true the connections read no new request bytes (they wait in the kernel), so that
// no held line is ever lost.
bool trace_held_full();
// `hook` is called from the loop, never from within a trace_* call, each time lines
// held back have gone out, so that the answers that wait for them can be looked at
// again and paused reading resumed. Null: nothing is called.
void trace_on_out(void (*hook)());

// Banners at the entry and exit of the connection callbacks, `name` being the
// callback's own name.
void trace_begin(const char *name);
void trace_end(const char *name);
// Banners of the accept callback and the accepted socket's descriptor.
void trace_accept_begin();
void trace_accepted(int fd);
void trace_accept_end();

// The received request text, and the three fields split from it.
void trace_request(const char *text);
void trace_fields(const char *method, const char *path, const char *protocol);
// The decoded request path and the resource path derived from it.
void trace_resource(const char *path, const char *pf);
// One entry path of a listing, and the end of the listing.
void trace_entry(const char *path);
// The same line for the entry `name` of the folder `folder`, whose path is the two run
// together, without making that path.
void trace_entry(std::string_view folder, std::string_view name);
void trace_listing_done();

// How a connection ended: the peer's end, or a failure with its error number.
void trace_closed();
void trace_failed(int err);
void trace_interrupt();
// The last line of a run.
void trace_done();

// Failure reports on standard error: a lookup or open that failed (errno holds the
// reason), a connection that could not be set up, and accepting that failed for want
// of a resource (said once).
void report_lookup_failed();
void report_cannot_connect();
void report_accept_failed(int err);
// An answer that could not be built for want of memory, and was not sent.
void report_no_memory_for_answer();
// At exit: how many listings were ended to make room for others, and how many were
// answered 503 after waiting for room in vain (nothing when both are 0).
void report_listings_cut(size_t ended, size_t refused);
