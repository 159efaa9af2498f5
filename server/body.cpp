// Looking up and opening body files.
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
    close();
    len_ = 0;
    struct stat sb;
    if (stat(path, &sb) < 0)
        return false;
    is_dir_ = S_ISDIR(sb.st_mode);
    if (is_dir_)
        return true;
    if (!S_ISREG(sb.st_mode)) {
        errno = ENXIO;
        return false;
    }
    // Without blocking all the same: the path may have been replaced since.
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    len_ = sb.st_size;
    return true;
}

int BodyFile::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool short_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}
