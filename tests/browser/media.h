// Media files for the browser tests, made when a test runs.
#pragma once

#include <string>

// Writes a VP8 WebM video of `seconds` at 10 frames a second, 160x120 of noise (so
// that it is large enough to be fetched in ranges) with a key frame every second, by
// way of vpxenc. Returns "" when done, else why not.
std::string write_webm(const std::string &path, int seconds);
