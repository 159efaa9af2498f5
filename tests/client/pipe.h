// A pipe for the wrapper tests, both ends closed when it goes away; either end can be closed
// early to give the other end end of file or a broken pipe.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unistd.h>

namespace clienttest {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    void put(const std::string &bytes) const {
        ASSERT_EQ(write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_read() {
        if (r >= 0)
            close(r);
        r = -1;
    }
    void close_write() {
        if (w >= 0)
            close(w);
        w = -1;
    }
};

} // namespace clienttest
