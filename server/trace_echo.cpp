// The escaping of a client's text: its controls, DEL, the backslash and the C1
// controls in UTF-8 written as \xHH, in the fields CR and LF too, and in the request
// text a "]" right before a line end; the runs between them copied whole.
#include "trace_echo.h"

#include <array>

namespace {

// The bytes of a client's text written as \xHH: the controls but tab (and but CR and
// LF in the request text), DEL, and the backslash itself, so that the four characters
// "\x1b" and an escaped ESC differ.
constexpr bool escaped(unsigned char c, Echo how) {
    if (c == '\r' || c == '\n')
        return how == Echo::field;
    return (c < 0x20 && c != '\t') || c == 0x7f || c == '\\';
}

// The bytes that may begin an escape: looked up first, so that the runs of plain text
// between them cost one table lookup a byte.
constexpr auto may_escape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; c++)
        table[c] = true;
    table[0x7f] = table['\\'] = table[0xc2] = table[']'] = true;
    return table;
}();

// Whether a line ends at `at` in `text`: LF, or CR LF.
bool line_ends(std::string_view text, size_t at) {
    const std::string_view rest = text.substr(at);
    return rest.starts_with('\n') || rest.starts_with("\r\n");
}

// How many bytes from `at` on are written as \xHH: one escaped byte, or the two of a
// C1 control (U+0080 to U+009F, which terminals obey as controls) in UTF-8; else 0.
size_t escape_length(std::string_view text, size_t at, Echo how) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (escaped(c, how))
        return 1;
    if (c == ']')
        return how == Echo::request && line_ends(text, at + 1) ? 1 : 0;
    if (c == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        return next >= 0x80 && next <= 0x9f ? 2 : 0;
    }
    return 0;
}

} // namespace

void append_piece(std::string &to, const Piece &p) {
    if (p.echo == Echo::none) {
        to.append(p.text);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    const std::string_view text = p.text;
    size_t plain = 0; // where the bytes not yet appended start
    for (size_t at = 0; at < text.size();) {
        const size_t n =
            may_escape[static_cast<unsigned char>(text[at])] ? escape_length(text, at, p.echo) : 0;
        if (n == 0) {
            at++;
            continue;
        }
        to.append(text.substr(plain, at - plain));
        for (const size_t end = at + n; at < end; at++) {
            const auto c = static_cast<unsigned char>(text[at]);
            const char code[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            to.append(code, sizeof code);
        }
        plain = at;
    }
    to.append(text.substr(plain));
}
