// The bytes of a listing page: the fixed pieces of its head, rows and tail, each
// row written from what a lookup learned of its entry, and the lengths of all of
// them, so that the page's length is known before any row is written.
#pragma once

#include "folder_names.h"
#include "writer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What a listing learned of one entry: enough to write its row later, as the socket
// takes the rows before it. Sixteen bytes, as the table of a large folder is most of
// what its listing holds.
struct Entry {
    enum Kind : uint8_t { Unknown, File, Folder };
    int64_t mtime;
    int64_t size : 62;
    uint64_t kind : 2; // Unknown: its status could not be had, and it gets the short row
};
static_assert(sizeof(Entry) == 16);

// The ending of every row, and the page's tail: fixed texts that a batch of rows can
// end in by reference.
inline constexpr char row_close[] = "</td></tr>\n";
inline constexpr char page_tail[] = "</table></body></html>";

constexpr size_t text_length(const char *literal) {
    return std::char_traits<char>::length(literal);
}

// The page's head (its title and heading hold `dirname`), the table opened.
void put_page_head(Writer &page, const std::string &dirname);
// The length of the page's head and tail, the rows aside.
int64_t page_frame_length(const std::string &dirname);
// The row of `name` for `e`, all but its ending row_close.
void put_row(Writer &page, const DirNames::Name &name, const Entry &e);
// The length of the row of `name` for `e`, its ending included.
size_t row_length(const DirNames::Name &name, const Entry &e);
