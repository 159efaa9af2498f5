// A request's header lines: finding one by its name, the one byte range that a Range
// header asks for, and that range laid on a body of known size. Pure functions on
// the text of a head.
#pragma once

#include <cstddef>
#include <cstdint>

// The value of the first header line named `name` (compared without regard to case)
// in `head`, `n` bytes from the request line on; the header lines end at the first
// empty line, and a last line without its line end does not count. Blanks and tabs
// around the value are left out. Null when there is no such line; otherwise `*len` is
// the value's length.
const char *header_value(const char *head, size_t n, const char *name, size_t *len);

// The one range that a head asks of a body, before the body's size is known: a Range
// header of one range in the form "bytes=first-last", "bytes=first-" or
// "bytes=-suffix". None for no Range header, several ranges, a form that does not
// parse, and a head that also carries If-Range (no answer carries a validator to
// compare it with).
struct AskedRange {
    bool asked = false;
    int64_t first = -1; // -1 for a suffix range
    int64_t last = -1;  // -1 for "to the end"; the suffix's length in a suffix range
};
AskedRange range_asked(const char *head, size_t n);

// The bytes of a body that an answer carries.
struct ByteRange {
    enum Kind {
        Whole,        // no range asked for, or one that is not honoured: the whole body
        Part,         // the bytes first to last, both included
        Unsatisfiable // a range that starts at or past the end of the body
    };
    Kind kind = Whole;
    int64_t first = 0, last = 0;
};

// `asked` laid on a body of `size` bytes.
ByteRange byte_range(const AskedRange &asked, int64_t size);
