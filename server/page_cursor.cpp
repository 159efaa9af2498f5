// A cursor's writing of its page: the head first, then rows while the piece has
// room, then the tail after the last row.
#include "page_cursor.h"

#include "writer.h"

#include <algorithm>

bool PageCursor::put(evbuffer *out, size_t bytes) {
    const auto &names = table_->names();
    const auto &entries = table_->entries();
    Writer page(out, std::min<size_t>(bytes, 64 << 10) + 512);
    if (stage_ == Stage::Head) {
        put_page_head(page, table_->dirname());
        stage_ = Stage::Rows;
    }
    while (stage_ == Stage::Rows && page.pending() < bytes) {
        if (next_ == names.size()) {
            page.put(page_tail, text_length(page_tail));
            stage_ = Stage::Done;
            break;
        }
        put_row(page, names[next_], entries[next_]);
        page.put(row_close, text_length(row_close));
        next_++;
    }
    return stage_ == Stage::Done;
}
