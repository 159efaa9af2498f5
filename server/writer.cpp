// Text written into space reserved at the end of an evbuffer.
#include "writer.h"

#include "encoding.h"

#include <algorithm>
#include <cstring>
#include <new>

// Pieces are copied into one reserved extent through at_; when the next does not fit, need()
// commits what is written and reserves a new extent.
Writer::Writer(evbuffer *buf, size_t hint) : buf_(buf), hint_(hint) {
    need(hint);
}

Writer::~Writer() {
    commit();
}

void Writer::commit() {
    // Null means no extent is held, so the destructor adds nothing after a failed reservation.
    if (at_ == nullptr)
        return;
    vec_.iov_len = static_cast<size_t>(at_ - static_cast<char *>(vec_.iov_base));
    evbuffer_commit_space(buf_, &vec_, 1);
    at_ = end_ = nullptr;
}

void Writer::need(size_t n) {
    if (at_ != nullptr && static_cast<size_t>(end_ - at_) >= n)
        return;
    // Must come first: the reservation overwrites vec_, which commit() measures from.
    commit();
    size_t room = std::max(n, hint_);
    if (evbuffer_reserve_space(buf_, static_cast<ev_ssize_t>(room), &vec_, 1) != 1 ||
        vec_.iov_len < n)
        throw std::bad_alloc();
    at_ = static_cast<char *>(vec_.iov_base);
    end_ = at_ + vec_.iov_len;
}

void Writer::put_html(const char *s) {
    for (;;) {
        // Runs of plain text go in whole.
        size_t plain = html_plain_run(s);
        put(s, plain);
        s += plain;
        if (*s == '\0')
            return;
        put(html_entity(*s++));
    }
}

void Writer::put_encoded(const char *s, size_t tosize) {
    need(tosize);
    strencode(at_, tosize, s);
    // Only the text counts; the next piece overwrites its NUL.
    at_ += strlen(at_);
}
