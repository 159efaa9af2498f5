// The listing's time text of an entry: its modification time as local time, with the
// local day converted last kept so that the rest of that day is converted by
// arithmetic.
#pragma once

#include <cstddef>
#include <ctime>

// Forgets the local day converted last, so that the zone's offsets are learnt afresh;
// a listing calls it as it begins.
void forget_local_day();
// The listing's time text for `t`: "  %d  %b   %Y  %H:%M" of its local time, as strftime
// gives it in the C locale. Empty when the time cannot be converted.
void format_mtime(time_t t, char (&out)[64]);
// The length of format_mtime's text for `t`.
size_t mtime_length(time_t t);
