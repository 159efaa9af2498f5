// The writer: every piece arrives, in order, however far it outgrows the room that
// was reserved first.
#include "fixture.h"

#include "writer.h"

namespace {

// Runs a table of writes against a Writer whose first room is too small for them, and compares the
// bytes that reach the evbuffer with text built separately. Each row gives the hint for the room,
// a callback that writes, and the expected output. A fresh buffer and writer serve each row, and
// the writer is destroyed before the buffer is drained.
TEST(writer, EveryPieceArrivesWhateverTheFirstRoom) {
    const std::string long_name(3000, 'n');
    struct Row {
        const char *what;
        size_t hint;
        std::function<void(Writer &)> write;
        std::string expected;
    } rows[] = {
        {"pieces past a small first room", 8,
         [](Writer &w) {
             for (int i = 0; i < 1000; i++) {
                 w.put("row ");
                 w.put_decimal(i);
                 w.put("\n");
             }
         },
         [] {
             std::string s;
             for (int i = 0; i < 1000; i++)
                 s += "row " + std::to_string(i) + "\n";
             return s;
         }()},
        {"one piece larger than the room", 16, [&](Writer &w) { w.put(long_name.c_str()); },
         long_name},
        {"escaped text six times its length", 4,
         [](Writer &w) { w.put_html(std::string(1000, '"').c_str()); },
         [] {
             std::string s;
             for (int i = 0; i < 1000; i++)
                 s += "&quot;";
             return s;
         }()},
        {"encoded text at the edge of the room", 1024,
         [](Writer &w) {
             // After these 1020 bytes, "a" brings the count to 1021 and "%20" to 1024, so "b" is
             // the first byte past the room.
             w.put(std::string(1020, 'x').c_str());
             w.put_encoded("a b", 1024);
         },
         std::string(1020, 'x') + "a%20b"},
        {"extremes of the numbers", 1,
         [](Writer &w) {
             // INT64_MIN has no positive counterpart in 64 bits, so a conversion that simply
             // negated the value first would fail here.
             w.put_decimal(INT64_MIN);
             w.put(" ");
             w.put_decimal(INT64_MAX);
         },
         "-9223372036854775808 9223372036854775807"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        evbuffer *buf = evbuffer_new();
        ASSERT_NE(buf, nullptr);
        {
            Writer w(buf, row.hint);
            row.write(w);
        }
        EXPECT_EQ(drain(buf), row.expected);
        evbuffer_free(buf);
    }
}

} // namespace
