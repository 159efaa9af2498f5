// Percent decoding and encoding: tables of inputs and their exact outputs.
#include "fixture.h"

namespace {

using encoding = SiteTest;

// Anything that is not a hex digit gives 0, the same as '0', so a caller must test the character
// first. The rows include the neighbours of each range: '/' and ':' around the digits, '@' and
// 'G', '`' and 'g' around the letters. 0xff and -1 are one byte passed as unsigned and as
// sign-extended.
TEST_F(encoding, HexitTable) {
    struct Row {
        int c, value;
    } rows[] = {
        {'0', 0},  {'5', 5},  {'9', 9}, {'a', 10}, {'c', 12}, {'f', 15}, {'A', 10},
        {'D', 13}, {'F', 15}, {'g', 0}, {'G', 0},  {'/', 0},  {':', 0},  {'@', 0},
        {'`', 0},  {'%', 0},  {' ', 0}, {'\0', 0}, {'x', 0},  {0xff, 0}, {-1, 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(hexit(row.c), row.value) << "character " << row.c;
}

// Decoding is a single pass whose output is not decoded again: "%2541" becomes "%41", not "A". A
// '%' without two hex digits after it stays as it is.
TEST_F(encoding, StrdecodeTableIntoAnotherBufferAndInPlace) {
    struct Row {
        std::string from, to;
    } rows[] = {
        {"/x%41y.txt", "/xAy.txt"},
        {"/100%", "/100%"},
        {"/a%zzb", "/a%zzb"},
        {"%2541", "%41"},
        {"%%41", "%A"},
        {"/a%00b.html", "/a"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%4g", "%4g"},
        {"%g4", "%g4"},
        {"%4a%4A%4b", "JJK"},
        {"%e6%97%a5", "日"},
        {"%E6%97%A5", "日"},
        {"%2e%2e/x", "../x"},
        {"/%2F", "//"},
        {"my%20report.txt", "my report.txt"},
        {"a+b", "a+b"},
        {"plain/path", "plain/path"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.from);
        // Into a separate buffer: never more than the source with its terminator.
        const size_t room = row.from.size() + 1;
        // The eight bytes past `room` keep their '#' unless the decoder overruns.
        std::vector<char> to(room + 8, '#');
        strdecode(to.data(), row.from.c_str());
        EXPECT_EQ(std::string(to.data()), row.to);
        for (size_t i = room; i < to.size(); i++)
            ASSERT_EQ(to[i], '#') << "byte " << i << " written";

        std::string buf = row.from;
        // In place works because three source bytes become one, so writing never overtakes
        // reading.
        strdecode(buf.data(), buf.data());
        // `buf` keeps its old size after decoding, so the comparison goes through c_str() to stop
        // at the new terminator.
        EXPECT_EQ(std::string(buf.c_str()), row.to);
    }
}

// For "a b" at capacity 8, 'a' is taken at count 0 and the space at 1, making 4; then 4 + 4 is not
// below 8, so 'b' is dropped.
TEST_F(encoding, StrencodeTableAtSeveralCapacities) {
    std::string long_utf8; // 85 three-byte characters: a name of 255 bytes
    std::string long_encoded;
    // The encoded form takes 85 * 9 = 765 bytes, which fits the 1024 used below.
    for (int i = 0; i < 85; i++) {
        long_utf8 += "日";
        long_encoded += "%e6%97%a5";
    }
    ASSERT_EQ(long_utf8.size(), 255u);
    struct Row {
        std::string from;
        size_t tosize;
        std::string to; // ignored for tosize 0, which must write nothing
    } rows[] = {
        {"abc", 0, ""},
        {"abc", 1, ""},
        {"abc", 2, ""},
        {"abc", 3, ""},
        {"abc", 4, ""},
        {"abc", 5, "a"},
        {"abc", 6, "ab"},
        {"abc", 7, "abc"},
        {" ", 4, ""},
        {" ", 5, "%20"},
        {"", 1, ""},
        // The last character is taken only while its count plus 4 stays below tosize.
        {"my report.txt", 18, "my%20report.tx"},
        {"my report.txt", 19, "my%20report.txt"},
        {"my report.txt", 1024, "my%20report.txt"},
        {"a b", 5, "a"},
        {"a b", 8, "a%20"},
        {"a b", 9, "a%20b"},
        {"~/_.-", 16, "~/_.-"},
        {"AZaz09", 16, "AZaz09"},
        {"café.txt", 1024, "caf%c3%a9.txt"},
        {"\x01\x1f\x7f\x80\xff", 64, "%01%1f%7f%80%ff"},
        {"a&b<c>\"d'e", 64, "a%26b%3cc%3e%22d%27e"},
        {"#?=+%:;,!*()[]@$", 64, "%23%3f%3d%2b%25%3a%3b%2c%21%2a%28%29%5b%5d%40%24"},
        {long_utf8, 1024, long_encoded},
    };
    constexpr size_t guard = 16;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.from + " into " + std::to_string(row.tosize));
        std::vector<char> to(row.tosize + guard, '#');
        strencode(to.data(), row.tosize, row.from.c_str());
        for (size_t i = row.tosize; i < to.size(); i++)
            ASSERT_EQ(to[i], '#') << "byte " << i << " written";
        // With no room even for a terminator, the guard check above is the whole test.
        if (row.tosize == 0)
            continue;
        // The search is bounded by tosize, so the string built below cannot run off an
        // unterminated buffer.
        const void *end = memchr(to.data(), '\0', row.tosize);
        ASSERT_NE(end, nullptr) << "not terminated within tosize";
        EXPECT_EQ(std::string(to.data()), row.to);
    }
}

} // namespace
