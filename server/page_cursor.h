// One client's place in a ready table: the page's head, its rows and its tail,
// written into the client's output a piece at a time, as its socket takes them, so
// that a page held for a client that reads slowly costs the server one piece.
#pragma once

#include "page_table.h"

#include <cstddef>
#include <event2/buffer.h>
#include <memory>

class PageCursor {
  public:
    explicit PageCursor(std::shared_ptr<const PageTable> table) : table_(std::move(table)) {}

    // Writes the page on from where it stands into `out`, about `bytes` of it (a row
    // is never cut). True once the whole page has been written. Throws std::bad_alloc
    // when `out` cannot take it.
    bool put(evbuffer *out, size_t bytes);
    bool done() const { return stage_ == Stage::Done; }

  private:
    enum class Stage : uint8_t { Head, Rows, Done };
    std::shared_ptr<const PageTable> table_;
    Stage stage_ = Stage::Head;
    size_t next_ = 0; // the next row
};
