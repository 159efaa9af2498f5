// The listing's time text: local times through localtime_r or, within the local day
// converted last, by arithmetic; the text written by hand for four-digit years.
#include "time_text.h"

#include <cstring>

namespace {

constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The text of a time with a four-digit year, its fields as placeholders.
constexpr char four_digit_year_text[] = "  dd  Mon   yyyy  hh:mm";

// The local day converted last, [start, end) in UTC seconds, over which the zone's
// offset was found the same at the start, the middle and the end; `date` is the
// local time at its start. A listing forgets it as it begins (see forget_local_day).
struct LocalDay {
    time_t start = 0, end = 0;
    struct tm date;
};
LocalDay local_day;

bool same_day(const struct tm &a, const struct tm &b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_gmtoff == b.tm_gmtoff && a.tm_isdst == b.tm_isdst;
}

// Learns the local day of `t`, whose local time is `tm`, when its offset is one
// throughout; a day with a change of offset, or a leap second, is not learnt.
void learn_local_day(time_t t, const struct tm &tm) {
    if (tm.tm_sec > 59)
        return;
    const time_t start = t - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    struct tm first, middle, last;
    const time_t end = start + 86400, noon = start + 43200, late = end - 1;
    if (localtime_r(&start, &first) == nullptr || localtime_r(&noon, &middle) == nullptr ||
        localtime_r(&late, &last) == nullptr)
        return;
    if (!same_day(first, tm) || !same_day(middle, tm) || !same_day(last, tm) ||
        first.tm_hour != 0 || first.tm_min != 0 || first.tm_sec != 0 || last.tm_hour != 23 ||
        last.tm_min != 59 || last.tm_sec != 59)
        return;
    local_day = {start, end, first};
}

// The local time of `t`: within the day converted last by arithmetic, else through
// localtime_r (which takes a lock and searches the zone's changes each time), which
// a listing of many entries would pay for each of them.
bool local_time(time_t t, struct tm &tm) {
    if (t >= local_day.start && t < local_day.end) {
        const auto secs = static_cast<int>(t - local_day.start);
        tm = local_day.date;
        tm.tm_hour = secs / 3600;
        tm.tm_min = secs / 60 % 60;
        tm.tm_sec = secs % 60;
        return true;
    }
    if (localtime_r(&t, &tm) == nullptr)
        return false;
    learn_local_day(t, tm);
    return true;
}

} // namespace

void forget_local_day() {
    local_day.end = local_day.start;
}

// Written by hand for four-digit years (cheaper than strftime for a listing of
// entries with distinct times), through strftime for any other.
void format_mtime(time_t t, char (&out)[64]) {
    struct tm tm;
    out[0] = '\0';
    if (!local_time(t, tm))
        return;
    int year = tm.tm_year + 1900;
    if (year < 1000 || year > 9999 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59) {
        if (strftime(out, sizeof out, "  %d  %b   %Y  %H:%M", &tm) == 0)
            out[0] = '\0';
        return;
    }
    auto two = [](char *p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    memcpy(out, four_digit_year_text, sizeof four_digit_year_text);
    two(out + 2, tm.tm_mday);
    memcpy(out + 6, month_names[tm.tm_mon], 3);
    two(out + 12, year / 100);
    two(out + 14, year % 100);
    two(out + 18, tm.tm_hour);
    two(out + 21, tm.tm_min);
}

// A time more than two days inside the years 1000 to 9999 (UTC) has a four-digit year
// in every zone, and its text is always 23 bytes; any other time is converted to tell.
size_t mtime_length(time_t t) {
    constexpr time_t year_1000 = -30610224000, year_10000 = 253402300800;
    constexpr time_t margin = 2 * 86400;
    if (t > year_1000 + margin && t < year_10000 - margin)
        return sizeof four_digit_year_text - 1;
    char text[64];
    format_mtime(t, text);
    return strlen(text);
}
