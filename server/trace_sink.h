// The two output streams of the server, the trace and the failure reports, carried to
// their descriptors without ever blocking the loop: each line whole, in the order
// made, and never lost without saying so. The lines' texts are the trace module's.
#pragma once

#include "trace_fd.h"

#include <cstddef>
#include <event2/event.h>
#include <string_view>

// From now on the trace goes to `out_fd` and the reports to `err_fd` from the loop of
// `base`: what is left of a loop round's lines at the end of the round.
void sink_open(event_base *base, int out_fd, int err_fd);
// Queues `line` on `to`, whole, or drops it whole and counts it; errno is kept.
void sink_write(Stream to, std::string_view line);
// Queues the `count` lines of `text` on `to`, the first `i + 1` of them ending at
// `ends[i]`: as sink_write would each, at once.
void sink_write_lines(Stream to, std::string_view text, const size_t *ends, size_t count);
// Whether the lines of `stream` reach nobody: its descriptor is /dev/null.
bool sink_discards(Stream stream);
// Counts a line of `of` that could not be made, for want of memory.
void sink_lost(Stream of);
// Writes the lines queued so far, the trace first, as far as the descriptors take
// them without blocking.
void sink_flush();
// Writes what the descriptors take at once of what is left, says what was dropped,
// and stops using the loop and the descriptors given to sink_open: later lines go to
// standard output and error at once.
void sink_close();
