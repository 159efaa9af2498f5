// Text written straight into an evbuffer: each piece is copied into space reserved
// at the buffer's end, and the space grows as the pieces need it, so that nothing is
// ever dropped or written past its end. Running out of memory throws std::bad_alloc,
// which the connection's callbacks catch.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <event2/buffer.h>

class Writer {
  public:
    // `hint` is the room reserved at first and at least each time the space grows: a
    // good guess saves reservations.
    explicit Writer(evbuffer *buf, size_t hint = 256);
    // Commits what was written.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void put(const char *s, size_t n) {
        if (static_cast<size_t>(end_ - at_) < n)
            need(n);
        memcpy(at_, s, n);
        at_ += n;
    }
    // Inline, so that the length of a literal is known when the code is compiled.
    void put(const char *s) { put(s, strlen(s)); }
    // `s` for display in HTML text or an attribute value.
    void put_html(const char *s);
    // `s` percent-encoded as strencode encodes it into a buffer of `tosize` bytes.
    void put_encoded(const char *s, size_t tosize);
    template <typename Int> void put_decimal(Int v) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        put(digits, static_cast<size_t>(end - digits)); // 24 digits hold any 64-bit value
    }

    // The bytes written and not yet committed to the buffer.
    size_t pending() const {
        return at_ == nullptr ? 0 : static_cast<size_t>(at_ - static_cast<char *>(vec_.iov_base));
    }

  private:
    // Makes room for `n` more bytes.
    void need(size_t n);
    void commit();

    evbuffer *buf_;
    size_t hint_;
    evbuffer_iovec vec_{};
    char *at_ = nullptr, *end_ = nullptr;
};
