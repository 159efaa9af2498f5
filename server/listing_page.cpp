// The bytes of a listing page: its fixed pieces, and each row and its length.
#include "listing_page.h"

#include "encoding.h"
#include "time_text.h"

#include <charconv>
#include <string_view>

namespace {

// The fixed pieces of the rows, in their order. A short row is row_open, the link
// target, link_close, the text and short_close; a full row carries the kind's slash
// after the target and the text, then time_open, the time text, size_open, the size
// and row_close.
constexpr char row_open[] = "<tr><td><a href=\"";
constexpr char link_close[] = "\">";
constexpr char short_close[] = "</a></td></tr>\n";
constexpr char time_open[] = "</a></td><td>";
constexpr char size_open[] = "</td><td>";
constexpr char page_head_1[] = "<html><head><meta charset=\"utf-8\"><title>";
constexpr char page_head_2[] = "</title></head><body><h1>当前目录：";
constexpr char page_head_3[] = "</h1><table>";
// The short row ends with the full row's ending too, so every row can end in it.
static_assert(std::string_view(short_close).ends_with(row_close));

size_t decimal_length(int64_t v) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    return static_cast<size_t>(end - digits);
}

} // namespace

// The length of the row of `name` for `e`.
size_t row_length(const DirNames::Name &name, const Entry &e) {
    size_t len = text_length(row_open) + name.link_len + text_length(link_close) + name.html_len;
    if (e.kind == Entry::Unknown)
        return len + text_length(short_close);
    const size_t slashes = e.kind == Entry::Folder ? 2 : 0;
    return len + slashes + text_length(time_open) + mtime_length(e.mtime) + text_length(size_open) +
           decimal_length(e.size) + text_length(row_close);
}

namespace {

// A name's link target and text: the name itself when its lengths show that nothing
// in it is encoded or escaped, since each byte that is grows.
void put_target(Writer &page, const DirNames::Name &name) {
    if (name.link_len == name.len)
        page.put(name.text, name.len);
    else
        page.put_encoded(name.text, link_encoded_max);
}
void put_text(Writer &page, const DirNames::Name &name) {
    if (name.html_len == name.len)
        page.put(name.text, name.len);
    else
        page.put_html(name.text);
}

} // namespace

// The row of `name` for `e`, all but its ending row_close.
void put_row(Writer &page, const DirNames::Name &name, const Entry &e) {
    page.put(row_open);
    put_target(page, name);
    if (e.kind == Entry::Unknown) {
        page.put(link_close);
        put_text(page, name);
        page.put(short_close, text_length(short_close) - text_length(row_close));
        return;
    }
    const char *slash = e.kind == Entry::Folder ? "/" : "";
    char time_text[64];
    format_mtime(e.mtime, time_text);
    page.put(slash);
    page.put(link_close);
    put_text(page, name);
    page.put(slash);
    page.put(time_open);
    page.put(time_text);
    page.put(size_open);
    page.put_decimal(e.size);
}

void put_page_head(Writer &page, const std::string &dirname) {
    page.put(page_head_1);
    page.put_html(dirname.c_str());
    page.put(page_head_2);
    page.put_html(dirname.c_str());
    page.put(page_head_3);
}

// The page's length before its rows: its head and tail.
int64_t page_frame_length(const std::string &dirname) {
    const size_t title_len = html_length(dirname.c_str(), dirname.size());
    return static_cast<int64_t>(text_length(page_head_1) + title_len + text_length(page_head_2) +
                                title_len + text_length(page_head_3) + text_length(page_tail));
}
