// Whether the trace lines made so far have left the server's hands, for an answer
// that must follow its own lines and reports. The trace holds no line back behind a
// listing's block yet: every line made is pending in a sink once made, so a mark is
// always out, the hold never full, and the hook never called. The connection codes
// to these four, which the trace will give once it holds lines back.
#pragma once

#include <cstdint>

// How many trace lines and reports have been made so far: a mark that an answer
// waits on, taken once the request's last line before its answer is made.
uint64_t trace_made();
// Whether every line and report made up to `mark` has left the server's hands.
bool trace_out(uint64_t mark);
// Whether the lines held back behind a block have reached their bound: while true the
// connections read no new request bytes.
bool trace_held_full();
// `hook` is called from the loop, never from inside a trace_* call made by a
// connection, each time lines held back have gone out.
void trace_on_out(void (*hook)());
