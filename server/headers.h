// A request's header lines: finding one by its name, and the one byte range that a
// Range header may ask of a body. Pure functions on the received request text.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The value of the first header line named `name` (compared without regard to case)
// in `request`, the received text from its request line on; the header lines end at
// the first empty line. Blanks and tabs around the value are left out. Null when
// there is no such line; otherwise `*len` is the value's length.
const char *header_value(const char *request, const char *name, size_t *len);

// The range that `request` asks of a body of `size` bytes: a Range header of one
// range in the form "bytes=first-last", "bytes=first-" or "bytes=-suffix". Whole for
// no Range header, several ranges, a form that does not parse, and a request that
// also carries If-Range (no answer carries a validator to compare it with).
ByteRange asked_range(const char *request, int64_t size);
