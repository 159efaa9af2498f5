// The writing of a listing's trace block: the entry lines from its table, a slice at a
// time under the trace's claim.
#include "listing_trace.h"

#include "answers.h"
#include "clock.h"

namespace {

// How many names ahead of the line being made a name's text is asked for.
constexpr size_t prefetch_ahead = 16;

// Writes the entry lines of `table` from `*traced` on into `entries`, until `until`,
// and then the line that ends them. True once all are written.
bool write_entries(const PageTable &table, TraceEntries &entries, size_t *traced, int64_t until) {
    const auto &names = table.names();
    if (trace_unread())
        *traced = names.size(); // lines that nobody reads are not made
    for (unsigned n = 0; *traced < names.size(); ++*traced) {
        if (++n % 256 == 0 && work_ns() > until) {
            entries.flush();
            return false;
        }
        // The names stand in the order they were read, not in the table's: their texts
        // are asked for ahead of time, so that the misses of the cache overlap.
        if (*traced + prefetch_ahead < names.size())
            __builtin_prefetch(names[*traced + prefetch_ahead].text);
        const DirNames::Name &name = names[*traced];
        // A name whose link keeps every byte as it is holds only letters, digits and
        // "/_.-~", none of which the trace escapes: copied without a look.
        entries.add({name.text, name.len}, name.link_len == name.len);
    }
    entries.flush();
    if (!short_of_resources(table.error()))
        trace_listing_done();
    return true;
}

} // namespace

bool ListingTrace::some(const PageTable &table, int64_t until) {
    if (!claimed_) {
        if (!trace_claim())
            return false; // another listing's block is being written
        claimed_ = true;
        trace_commit(block_);
    } else {
        trace_claim_slice(true);
    }
    if (!entries_)
        entries_.emplace(table.dirname());
    // Past the bound of the lines held behind it, the block is written to its end.
    if (!write_entries(table, *entries_, &traced_, trace_held_full() ? INT64_MAX : until)) {
        trace_claim_slice(false);
        return false;
    }
    entries_.reset();
    return true;
}

void ListingTrace::commit() {
    if (claimed_)
        trace_claim_slice(true);
    trace_commit(block_);
}

void ListingTrace::release() {
    if (claimed_)
        trace_unclaim();
    claimed_ = false;
}

void ListingTrace::now(const PageTable &table, TraceBlock *held) {
    if (held != nullptr) {
        trace_gather(nullptr);
        trace_commit(*held);
    }
    size_t traced = 0;
    TraceEntries entries(table.dirname());
    write_entries(table, entries, &traced, INT64_MAX);
    if (held != nullptr)
        trace_gather(held);
}
