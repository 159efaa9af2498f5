// Whether two of a file's status times are one moment: the comparison by which the
// kept bytes and the folders' names tell that what they were read from is unchanged.
#pragma once

#include <ctime>

inline bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
