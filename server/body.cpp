// Opening body files.
#include "body.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

BodyFile::~BodyFile() {
    close();
}

void BodyFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool BodyFile::open(const char *path) {
    // Without blocking: a named pipe must not hang the loop.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    close();
    fd_ = fd;
    len_ = S_ISREG(sb.st_mode) ? sb.st_size : 0;
    is_dir_ = S_ISDIR(sb.st_mode);
    is_regular_ = S_ISREG(sb.st_mode);
    return true;
}

int BodyFile::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}
