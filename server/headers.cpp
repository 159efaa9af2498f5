// Header lines of a head, the single byte range of a Range header, and that range
// laid on a body.
#include "headers.h"

#include <cstring>
#include <strings.h>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the digits at `*at` into `*value`, moving `*at` past them; a number too large
// for 64 bits stays at the largest value. False when there is no digit.
bool read_number(const char **at, const char *end, int64_t *value) {
    const char *p = *at;
    int64_t v = 0;
    constexpr int64_t most = INT64_MAX;
    for (; p < end && is_digit(*p); p++) {
        int d = *p - '0';
        v = v > (most - d) / 10 ? most : v * 10 + d;
    }
    if (p == *at)
        return false;
    *at = p;
    *value = v;
    return true;
}

} // namespace

const char *header_value(const char *head, size_t n, const char *name, size_t *len) {
    const size_t name_len = strlen(name);
    const char *const end = head + n;
    const char *line = static_cast<const char *>(memchr(head, '\n', n));
    while (line != nullptr) {
        line++;
        const char *eol = static_cast<const char *>(memchr(line, '\n', end - line));
        if (eol == nullptr)
            return nullptr; // a line that has not ended
        const char *text_end = eol > line && eol[-1] == '\r' ? eol - 1 : eol;
        if (text_end == line)
            return nullptr; // the empty line that ends the head
        if (static_cast<size_t>(text_end - line) > name_len && line[name_len] == ':' &&
            strncasecmp(line, name, name_len) == 0) {
            const char *v = line + name_len + 1;
            while (v < text_end && is_blank(*v))
                v++;
            const char *v_end = text_end;
            while (v_end > v && is_blank(v_end[-1]))
                v_end--;
            *len = static_cast<size_t>(v_end - v);
            return v;
        }
        line = eol;
    }
    return nullptr;
}

AskedRange range_asked(const char *head, size_t n) {
    size_t len = 0;
    const char *v = header_value(head, n, "Range", &len);
    size_t if_len = 0;
    if (v == nullptr || header_value(head, n, "If-Range", &if_len) != nullptr)
        return {};
    constexpr char unit[] = "bytes=";
    const size_t unit_len = sizeof unit - 1;
    if (len <= unit_len || strncasecmp(v, unit, unit_len) != 0)
        return {};
    const char *at = v + unit_len, *end = v + len;
    int64_t first = -1, last = -1;
    bool has_first = read_number(&at, end, &first);
    if (at == end || *at != '-')
        return {};
    at++;
    bool has_last = read_number(&at, end, &last);
    // Anything more (a second range, a blank, other text) is not one range.
    if (at != end || (!has_first && !has_last) || (has_first && has_last && first > last))
        return {};
    return {true, has_first ? first : -1, has_last ? last : -1};
}

ByteRange byte_range(const AskedRange &asked, int64_t size) {
    if (!asked.asked)
        return {};
    ByteRange r;
    if (asked.first < 0) {
        // The last `last` bytes; none of an empty body.
        if (asked.last == 0 || size == 0)
            return {ByteRange::Unsatisfiable, 0, 0};
        r.first = asked.last >= size ? 0 : size - asked.last;
        r.last = size - 1;
    } else {
        if (asked.first >= size)
            return {ByteRange::Unsatisfiable, 0, 0};
        r.first = asked.first;
        r.last = asked.last >= 0 && asked.last < size ? asked.last : size - 1;
    }
    r.kind = ByteRange::Part;
    return r;
}
