// Percent decoding and encoding, and HTML character references.
#include "encoding.h"

#include <array>
#include <cstring>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using ByteSet = std::array<bool, 256>;

// The bytes of each SafeBytes set, by byte value.
constexpr ByteSet link_safe = [] {
    ByteSet table{};
    for (int c = 0; c < 256; c++)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '/' || c == '_' || c == '.' || c == '-' || c == '~';
    return table;
}();
constexpr ByteSet header_safe = [] {
    ByteSet table{};
    for (int c = 0; c < 256; c++)
        table[c] = c > ' ' && c < 0x7f;
    return table;
}();

} // namespace

void strdecode(char *to, const char *from) {
    while (*from != '\0') {
        // The tests run left to right and stop at the first failure, so a "%" at the end of the
        // text never leads to a read past the terminator. A malformed escape such as "%4g" is
        // copied as it stands.
        if (from[0] == '%' && is_hex(from[1]) && is_hex(from[2])) {
            *to++ = static_cast<char>(hexit(from[1]) * 16 + hexit(from[2]));
            from += 3;
        } else {
            *to++ = *from++;
        }
    }
    *to = '\0';
}

int hexit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

void strencode(char *to, size_t tosize, const char *from) {
    if (tosize == 0)
        return;
    // With tosize 5 one byte still goes in, as 0 + 4 < 5; with 4 only the terminator is written.
    size_t tolen = 0;
    // Room for one more encoded byte and the terminator is kept at every step.
    for (; *from != '\0' && tolen + 4 < tosize; from++) {
        // A plain char may be negative from 0x80 on and would index before the table.
        auto c = static_cast<unsigned char>(*from);
        if (link_safe[c]) {
            to[tolen++] = static_cast<char>(c);
        } else {
            to[tolen++] = '%';
            to[tolen++] = hex_digits[c >> 4];
            to[tolen++] = hex_digits[c & 15];
        }
    }
    to[tolen] = '\0';
}

size_t strencode_length(size_t tosize, const char *from) {
    size_t tolen = 0;
    // This condition has to stay the same as strencode's, or the length would differ from what is
    // written when text is cut short.
    for (; *from != '\0' && tolen + 4 < tosize; from++)
        tolen += link_safe[static_cast<unsigned char>(*from)] ? 1 : 3;
    return tolen;
}

void percent_encode(std::string &to, const char *from, size_t n, SafeBytes safe) {
    // "%" is in header_safe but not in link_safe: "%20" stays "%20" in a header and becomes
    // "%2520" in a link.
    const ByteSet &keep = safe == SafeBytes::Link ? link_safe : header_safe;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(from[i]);
        if (keep[c]) {
            to += static_cast<char>(c);
        } else {
            to += '%';
            to += hex_digits[c >> 4];
            to += hex_digits[c & 15];
        }
    }
}

const char *html_entity(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

size_t html_plain_run(const char *s) {
    // These are exactly the bytes html_entity has a reference for; html_length relies on that when
    // it takes strlen of the result.
    return strcspn(s, "&<>\"'");
}

size_t html_length(const char *s, size_t n) {
    size_t len = 0;
    for (const char *end = s + n; s < end;) {
        // The run ends only at a special byte or the terminator, so `n` must reach to the
        // terminator. "a<b" gives 1 + 4 + 1 = 6.
        const size_t plain = html_plain_run(s);
        len += plain;
        s += plain;
        if (s >= end)
            break;
        len += strlen(html_entity(*s++));
    }
    return len;
}
