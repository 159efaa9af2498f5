// A listing's trace: the request's lines, held back while its table is prepared, then
// an entry line for each name of its table and the line that ends them, written as
// one block however many slices it takes. The entry lines are copied together from the
// folder's part, echoed once, and the table's names.
#pragma once

#include "page_table.h"
#include "trace.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

class ListingTrace {
  public:
    ListingTrace() = default;
    ~ListingTrace() { release(); }
    ListingTrace(const ListingTrace &) = delete;
    ListingTrace &operator=(const ListingTrace &) = delete;

    // Takes over the request's lines held in `block`, which is left empty.
    void hold(TraceBlock &block) { std::swap(block_, block); }
    // Writes the held lines, then the entry lines of `table`, until the work clock
    // passes `until`, as one block (see trace_claim): false when it is not done, or
    // another listing's block is being written. Once done it keeps the claim, for the
    // lines that end the request, until release().
    bool some(const PageTable &table, int64_t until);
    // Writes the held lines alone (an answer that lists nothing), under the claim if
    // it holds it.
    void commit();
    // Lets the claim go, once the lines that end the request are made.
    void release();
    // Gives the claim up to the caller, who lets it go (trace_unclaim): true when it
    // held it.
    bool disown() { return std::exchange(claimed_, false); }
    // Writes the entry lines of `table` and the line that ends them straight into
    // the trace, within the request's callback: after the lines that `held` (when
    // given) gathers, which then gathers on.
    static void now(const PageTable &table, TraceBlock *held);

  private:
    TraceBlock block_;
    bool claimed_ = false;
    size_t traced_ = 0;                   // entry lines written so far
    std::optional<TraceEntries> entries_; // while they are written from the loop
};
