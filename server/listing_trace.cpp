// The writing of a listing's trace block: the entry lines from its table, a slice at a
// time under the trace's claim.
#include "listing_trace.h"

#include "answers.h"
#include "clock.h"

namespace {

// Writes the entry lines of `table` from `*traced` on, until `until`, and then the
// line that ends them. True once all are written.
bool write_entries(const PageTable &table, size_t *traced, int64_t until) {
    const auto &names = table.names();
    if (trace_unread())
        *traced = names.size(); // lines that nobody reads are not made
    const std::string_view folder = table.dirname();
    for (unsigned n = 0; *traced < names.size(); ++*traced) {
        if (++n % 256 == 0 && work_ns() > until)
            return false;
        const DirNames::Name &name = names[*traced];
        trace_entry(folder, {name.text, name.len});
    }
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
    // Past the bound of the lines held behind it, the block is written to its end.
    if (!write_entries(table, &traced_, trace_held_full() ? INT64_MAX : until)) {
        trace_claim_slice(false);
        return false;
    }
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
    write_entries(table, &traced, INT64_MAX);
    if (held != nullptr)
        trace_gather(held);
}
