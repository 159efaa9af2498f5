// The little JSON that the browsers' protocols need: quoting a text, and reading a
// string value back with its escapes undone.
#include "json.h"

#include <cstdio>

namespace {

// The code point `c` in UTF-8.
std::string utf8(unsigned long c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        // U+20AC becomes e2 82 ac: its top 4 bits, then 6 and 6.
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        // U+1F600 becomes f0 9f 98 80. Four bytes are enough, since the largest surrogate pair
        // combined below gives 0x10ffff.
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

// The four hex digits at `at`, or nullopt.
std::optional<unsigned long> hex4(const std::string &s, size_t at) {
    // `at` may lie beyond the end, as the look-ahead for a second surrogate half can pass such a
    // position.
    if (at + 4 > s.size())
        return std::nullopt;
    unsigned long v = 0;
    for (size_t i = at; i < at + 4; i++) {
        const char c = s[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        v = v << 4 | static_cast<unsigned long>(digit);
    }
    return v;
}

} // namespace

std::string json_quote(const std::string &s) {
    std::string out = "\"";
    // Unsigned, because a signed char would make the bytes of UTF-8 negative and send them to the
    // escape branch; as it is they pass unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[sizeof "\\u0000"];
            const int n = snprintf(esc, sizeof esc, "\\u%04x", c);
            if (n > 0 && static_cast<size_t>(n) < sizeof esc)
                out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::optional<std::string> json_string_of(const std::string &json, const std::string &key) {
    // The match is on the exact text, at whatever depth it stands: a space after the colon, or a
    // value that is not a string, does not match.
    const std::string open = json_quote(key) + ":\"";
    const size_t at = json.find(open);
    if (at == std::string::npos)
        return std::nullopt;
    std::string out;
    for (size_t i = at + open.size(); i < json.size(); i++) {
        const char c = json[i];
        if (c == '"')
            return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the loop, for the nullopt at the end.
        if (++i == json.size())
            break;
        switch (json[i]) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto code = hex4(json, i + 1);
            if (!code)
                return std::nullopt;
            // i stands on the u; this moves it to the last digit, and the loop's own step goes
            // past it.
            i += 4;
            // A character beyond the first 64 Ki comes as two halves of a surrogate pair.
            auto low = hex4(json, i + 3);
            if (*code >= 0xd800 && *code < 0xdc00 && json.compare(i + 1, 2, "\\u") == 0 && low &&
                *low >= 0xdc00 && *low < 0xe000) {
                code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
                // The second half's six characters are used up; without this skip they would be
                // decoded again.
                i += 6;
            }
            out += utf8(*code);
            break;
        }
        default: out += json[i]; // \" \\ \/
        }
    }
    return std::nullopt; // the string does not end
}
