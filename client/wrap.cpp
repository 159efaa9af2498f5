// Socket and descriptor wrappers: the fatal ones die through perr_exit with a message naming
// the call; the I/O ones retry on EINTR and otherwise hand the failure back as -1. Also owns the
// line reader behind Readline, with its process-wide read-ahead.
#include "wrap.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// The one error the I/O wrappers repeat a call on.
bool interrupted(ssize_t result) {
    return result < 0 && errno == EINTR;
}

// Hands out the next byte of the read-ahead in *out and returns 1; refills the read-ahead from
// `fd` when it is empty, returning 0 at end of file and -1 on a read error. The read-ahead
// belongs to no descriptor: `fd` is only read when nothing is left over.
ssize_t my_read(int fd, char *out) {
    static int32_t read_cnt; // bytes not yet handed out; -1 after a failed refill
    static char read_buf[100];
    static char *read_ptr;

    if (read_cnt <= 0) {
        ssize_t got;
        do {
            got = read(fd, read_buf, sizeof read_buf);
        } while (interrupted(got));
        read_cnt = static_cast<int32_t>(got);
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        read_ptr = read_buf;
    }
    read_cnt--;
    *out = *read_ptr++;
    return 1;
}

} // namespace

void perr_exit(const char *message) {
    perror(message);
    exit(-1);
}

int Socket(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    if (fd < 0)
        perr_exit("socket error");
    return fd;
}

int Bind(int fd, const struct sockaddr *addr, socklen_t addrlen) {
    int r = bind(fd, addr, addrlen);
    if (r < 0)
        perr_exit("bind error");
    return r;
}

int Listen(int fd, int backlog) {
    int r = listen(fd, backlog);
    if (r < 0)
        perr_exit("listen error");
    return r;
}

int Connect(int fd, const struct sockaddr *addr, socklen_t addrlen) {
    int r = connect(fd, addr, addrlen);
    if (r < 0)
        perr_exit("connect error");
    return r;
}

int Accept(int fd, struct sockaddr *addr, socklen_t *addrlen) {
    int r;
    while ((r = accept(fd, addr, addrlen)) < 0) {
        if (errno != ECONNABORTED && errno != EINTR)
            perr_exit("accept error");
    }
    return r;
}

int Close(int fd) {
    int r = close(fd);
    if (r == -1)
        perr_exit("close error");
    return r;
}

ssize_t Read(int fd, void *buf, size_t count) {
    ssize_t n;
    do {
        n = read(fd, buf, count);
    } while (interrupted(n));
    return n;
}

ssize_t Write(int fd, const void *buf, size_t count) {
    ssize_t n;
    do {
        n = write(fd, buf, count);
    } while (interrupted(n));
    return n;
}

ssize_t Readn(int fd, void *buf, size_t count) {
    char *pos = static_cast<char *>(buf);
    size_t left = count;
    while (left != 0) {
        ssize_t n = read(fd, pos, left);
        if (interrupted(n))
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        pos += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count - left);
}

ssize_t Writen(int fd, const void *buf, size_t count) {
    const char *pos = static_cast<const char *>(buf);
    size_t left = count;
    while (left != 0) {
        ssize_t n = write(fd, pos, left);
        if (interrupted(n))
            continue;
        if (n <= 0)
            return -1;
        pos += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}

ssize_t Readline(int fd, void *buf, size_t capacity) {
    if (capacity == 0)
        return 0;
    char *line = static_cast<char *>(buf);
    size_t stored = 0;
    while (stored < capacity - 1) {
        char c;
        ssize_t r = my_read(fd, &c);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        line[stored++] = c;
        if (c == '\n')
            break;
    }
    line[stored] = '\0';
    return static_cast<ssize_t>(stored);
}
