// How a fuzz target reports a broken invariant: a line on standard error, then
// abort(), which libFuzzer records as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz {

// The directory the process started in, once a target has had to leave it; fail()
// goes back there, so that libFuzzer writes the crashing input where it was asked to.
inline int home_dir = -1;

[[noreturn]] inline void fail(const std::string &what) {
    fprintf(stderr, "invariant violated: %s\n", what.c_str());
    if (home_dir >= 0 && fchdir(home_dir) != 0)
        perror("fchdir");
    abort();
}

inline void require(bool ok, const std::string &what) {
    if (!ok)
        fail(what);
}

// `s` with its bytes outside printable ASCII shown as \xNN, for messages.
inline std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

} // namespace fuzz
