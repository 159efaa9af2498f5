// Header lines of a request, and the single byte range of a Range header.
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

const char *header_value(const char *request, const char *name, size_t *len) {
    const size_t name_len = strlen(name);
    const char *line = strchr(request, '\n');
    while (line != nullptr) {
        line++;
        const char *end = strchrnul(line, '\n');
        const char *text_end = end > line && end[-1] == '\r' ? end - 1 : end;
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
        line = *end != '\0' ? end : nullptr;
    }
    return nullptr;
}

ByteRange asked_range(const char *request, int64_t size) {
    size_t len = 0;
    const char *v = header_value(request, "Range", &len);
    size_t if_len = 0;
    if (v == nullptr || header_value(request, "If-Range", &if_len) != nullptr)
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

    ByteRange r;
    if (!has_first) {
        // The last `last` bytes; none of an empty body.
        if (last == 0 || size == 0)
            return {ByteRange::Unsatisfiable, 0, 0};
        r.first = last >= size ? 0 : size - last;
        r.last = size - 1;
    } else {
        if (first >= size)
            return {ByteRange::Unsatisfiable, 0, 0};
        r.first = first;
        r.last = has_last && last < size ? last : size - 1;
    }
    r.kind = ByteRange::Part;
    return r;
}
