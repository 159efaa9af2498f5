// Fuzz target for strdecode and hexit. The input, up to its first zero byte, is the
// text to decode, held in buffers of exactly its size so that the address sanitizer
// sees any byte read or written past them.
//
// What must hold: the result is never longer than the input, decoding in place gives
// the same text as decoding into another buffer, a text without "%" is unchanged,
// the encoder's output of the result decodes back to the result, a text written as
// "%XX" escapes (either letter case) decodes to its bytes, and hexit gives every
// hexadecimal digit its value and every other character 0.
#include "courier.h"
#include "require.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A heap copy of `s` with its terminator and not one byte more.
std::unique_ptr<char[]> exact_copy(const std::string &s) {
    auto p = std::make_unique<char[]>(s.size() + 1);
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

std::string decoded(const std::string &s) {
    auto from = exact_copy(s);
    auto to = std::make_unique<char[]>(s.size() + 1);
    strdecode(to.get(), from.get());
    return to.get();
}

void check_hexit(unsigned char c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const char text[2] = {static_cast<char>(c), '\0'};
    const int want = digit ? static_cast<int>(strtol(text, nullptr, 16)) : 0;
    // Both ways a char can reach an int: as unsigned, and as a signed char.
    if (hexit(c) != want || hexit(static_cast<signed char>(c)) != want)
        fuzz::fail("hexit of byte " + std::to_string(c));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const std::string in(text, strnlen(text, size));
    const std::string where = "\ninput: " + fuzz::shown(in);
    for (unsigned char c : in)
        check_hexit(c);

    const std::string out = decoded(in);
    fuzz::require(out.size() <= in.size(), "decoded text is longer" + where);
    auto same = exact_copy(in);
    strdecode(same.get(), same.get());
    fuzz::require(out == same.get(), "decoding in place differs" + where);
    if (in.find('%') == std::string::npos)
        fuzz::require(out == in, "a text without % changed" + where);

    // Encoding the result and decoding that again gives the result back.
    const size_t room = 3 * out.size() + 5;
    auto encoded = std::make_unique<char[]>(room);
    auto out_copy = exact_copy(out);
    strencode(encoded.get(), room, out_copy.get());
    fuzz::require(decoded(encoded.get()) == out, "encoded result does not decode back" + where);

    // Every byte of the input as an escape, in the case its lowest bit picks.
    std::string escaped;
    for (unsigned char c : in) {
        char esc[4];
        snprintf(esc, sizeof esc, (c & 1) ? "%%%02X" : "%%%02x", c);
        escaped += esc;
    }
    fuzz::require(decoded(escaped) == in, "escapes do not decode to their bytes" + where);
    return 0;
}
