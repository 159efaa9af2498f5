// Text encodings of names and paths: percent decoding of request paths, percent
// encoding of link targets, and the character references that HTML text needs.
// Pure functions on character buffers, with no I/O.
#pragma once

#include <cstddef>
#include <string>

// Percent-decodes `from` into `to`; `to` may be `from`, the result is never longer.
void strdecode(char *to, const char *from);
// The value of a hexadecimal digit, 0 for any other character.
int hexit(int c);
// Percent-encodes `from` into `to` of `tosize` bytes, link_safe bytes as they are;
// always terminated within them, dropping what does not fit.
void strencode(char *to, size_t tosize, const char *from);
// The length of what strencode writes for `from` into `tosize` bytes, its terminator
// not counted.
size_t strencode_length(size_t tosize, const char *from);

// The bytes that a percent-encoding leaves as they are: in a link target, letters,
// digits and "/_.-~"; in a header value, every printable ASCII byte but the blank (so
// that escapes already there stay as they are).
enum class SafeBytes { Link, Header };
// Appends the `n` bytes of `from` to `to`, those of `safe` as they are and every
// other one as "%" and two lower-case hexadecimal digits.
void percent_encode(std::string &to, const char *from, size_t n, SafeBytes safe);

// The character reference for a byte that HTML text must not hold as it is, null for
// any other byte.
const char *html_entity(char c);
// The length of the run at the start of `s` that HTML text holds as it is.
size_t html_plain_run(const char *s);
// The length of the `n` bytes of `s` once escaped for HTML text.
size_t html_length(const char *s, size_t n);
