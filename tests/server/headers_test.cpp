// Header lines of a head and the byte range they ask for, as tables of heads and what
// is found in them.
#include "fixture.h"

namespace {

TEST(headers, HeaderValueIsFoundByNameInAnyCaseAmongTheHeaderLines) {
    struct Row {
        std::string request;
        const char *name;
        const char *value; // null: not found
    } rows[] = {
        {"GET / HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", "Range", "bytes=0-1"},
        {"GET / HTTP/1.1\r\nrAnGe: bytes=0-1\r\n\r\n", "Range", "bytes=0-1"},
        {"GET / HTTP/1.1\r\nRange:bytes=0-1\r\n\r\n", "Range", "bytes=0-1"},
        {"GET / HTTP/1.1\r\nRange: \t bytes=0-1 \t\r\n\r\n", "Range", "bytes=0-1"},
        {"GET / HTTP/1.1\nHost: h\nRange: x\n\n", "Range", "x"},
        {"GET / HTTP/1.1\r\nRange: \r\n\r\n", "Range", ""},
        {"GET / HTTP/1.1\r\nRange: first\r\nRange: second\r\n\r\n", "Range", "first"},
        // Only whole lines count: a last line that has not ended is not one.
        {"GET / HTTP/1.1\r\nRange: bytes=0-1", "Range", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=0-1\r", "Range", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=0-1\n", "Range", "bytes=0-1"},
        // A zero byte is a byte of its line like any other.
        {std::string("GET / HTTP/1.1\r\nX: \0\r\nRange: 5-\r\n\r\n", 35), "Range", "5-"},
        // Not the name: a longer name, the name in a value, the request line itself.
        {"GET / HTTP/1.1\r\nRanges: bytes=0-1\r\n\r\n", "Range", nullptr},
        {"GET / HTTP/1.1\r\nX: Range: bytes=0-1\r\n\r\n", "Range", nullptr},
        {"Range: bytes=0-1\r\n\r\n", "Range", nullptr},
        {"GET / HTTP/1.1", "Range", nullptr},
        {"", "Range", nullptr},
        // The body after the empty line holds no headers.
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nRange: bytes=0-1\r\n", "Range", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        size_t len = 99;
        const char *v = header_value(row.request.data(), row.request.size(), row.name, &len);
        if (row.value == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(std::string(v, len), row.value);
        }
    }
}

TEST(headers, AskedRangeOfABody) {
    constexpr int64_t big = INT64_MAX;
    using K = ByteRange::Kind;
    struct Row {
        std::string headers; // between the request line and the empty line
        int64_t size;
        K kind;
        int64_t first, last;
    } rows[] = {
        {"Range: bytes=0-9", 100, K::Part, 0, 9},
        {"Range: bytes=10-", 100, K::Part, 10, 99},
        {"Range: bytes=-10", 100, K::Part, 90, 99},
        {"Range: bytes=99-99", 100, K::Part, 99, 99},
        {"range: BYTES=5-6", 100, K::Part, 5, 6},
        // The last byte is clamped to the body; a suffix longer than it is all of it.
        {"Range: bytes=50-1000", 100, K::Part, 50, 99},
        {"Range: bytes=0-99999999999999999999999", 100, K::Part, 0, 99},
        {"Range: bytes=-1000", 100, K::Part, 0, 99},
        {"Range: bytes=0-", big, K::Part, 0, big - 1},
        // At or past the end, or nothing at all of an empty body.
        {"Range: bytes=100-", 100, K::Unsatisfiable, 0, 0},
        {"Range: bytes=100-200", 100, K::Unsatisfiable, 0, 0},
        {"Range: bytes=99999999999999999999999-", 100, K::Unsatisfiable, 0, 0},
        {"Range: bytes=-0", 100, K::Unsatisfiable, 0, 0},
        {"Range: bytes=0-0", 0, K::Unsatisfiable, 0, 0},
        {"Range: bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"Range: bytes=-5", 0, K::Unsatisfiable, 0, 0},
        // Ignored: the whole body goes out.
        {"", 100, K::Whole, 0, 0},
        {"Range: bytes=0-1,5-6", 100, K::Whole, 0, 0},
        {"Range: bytes=0-1, 5-6", 100, K::Whole, 0, 0},
        {"Range: bytes=5-4", 100, K::Whole, 0, 0},
        {"Range: bytes=-", 100, K::Whole, 0, 0},
        {"Range: bytes=", 100, K::Whole, 0, 0},
        {"Range: bytes=1", 100, K::Whole, 0, 0},
        {"Range: bytes=a-b", 100, K::Whole, 0, 0},
        {"Range: bytes=1-2x", 100, K::Whole, 0, 0},
        {"Range: bytes = 1-2", 100, K::Whole, 0, 0},
        {"Range: bytes=+1-2", 100, K::Whole, 0, 0},
        {"Range: items=0-1", 100, K::Whole, 0, 0},
        {"Range: 0-1", 100, K::Whole, 0, 0},
        {"Range: bytes=0-1\r\nIf-Range: \"x\"", 100, K::Whole, 0, 0},
        {"If-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\nRange: bytes=0-1", 100, K::Whole, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.headers + " of " + std::to_string(row.size));
        const std::string request = "GET /f HTTP/1.1\r\nHost: h\r\n" + row.headers + "\r\n\r\n";
        ByteRange r = byte_range(range_asked(request.data(), request.size()), row.size);
        EXPECT_EQ(r.kind, row.kind);
        if (r.kind == K::Part) {
            EXPECT_EQ(r.first, row.first);
            EXPECT_EQ(r.last, row.last);
        }
    }
}

} // namespace
