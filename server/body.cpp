// Looking up and opening body files: one lookup of the name, then only the object it
// found.
#include "body.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// File systems whose times do not move as their contents change, or need not: the
// kernel's views of processes, devices and settings, and FUSE, whose times are
// whatever its daemon says. What is read there is read afresh every time.
constexpr uint32_t unkept_file_systems[] = {
    PROC_SUPER_MAGIC,    // /proc
    SYSFS_MAGIC,         // /sys
    DEBUGFS_MAGIC,       // /sys/kernel/debug
    TRACEFS_MAGIC,       // /sys/kernel/tracing
    SECURITYFS_MAGIC,    // /sys/kernel/security
    CGROUP_SUPER_MAGIC,  // /sys/fs/cgroup, version 1
    CGROUP2_SUPER_MAGIC, // /sys/fs/cgroup
    BPF_FS_MAGIC,        // /sys/fs/bpf
    PSTOREFS_MAGIC,      // /sys/fs/pstore
    EFIVARFS_MAGIC,      // /sys/firmware/efi/efivars
    DEVPTS_SUPER_MAGIC,  // /dev/pts
    BINFMTFS_MAGIC,      // /proc/sys/fs/binfmt_misc
    FUSE_SUPER_MAGIC,    // any FUSE file system
};

bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path of `fd`'s entry in /proc/self/fd, which opens the object it names without
// looking a name up again.
struct SelfPath {
    explicit SelfPath(int fd) {
        int w = snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
        if (w < 0 || static_cast<size_t>(w) >= sizeof text)
            text[0] = '\0'; // cannot happen: the buffer holds any number
    }
    char text[sizeof "/proc/self/fd/" + 11]; // room for any int
};

// True when an open through /proc/self/fd failed because there is no /proc.
bool no_proc(int err) {
    return err == ENOENT && access("/proc/self/fd", F_OK) < 0;
}

// Opens for reading the regular file that `found` (an O_PATH descriptor, whose status
// is `sb`) names, through its entry in /proc/self/fd, so that the object is not looked
// up by its name again: whatever the name holds by now, this is the file whose kind
// was checked. Without /proc the name is opened again, and what it holds by then is
// refused (ENXIO) unless it is that same file. The descriptor, with its status in
// `now`, or -1 with errno set.
int open_found(int found, const struct stat &sb, const char *path, struct stat &now) {
    UniqueFd fd(::open(SelfPath(found).text, read_flags));
    if (fd.get() < 0 && no_proc(errno))
        fd.reset(::open(path, read_flags | O_NOCTTY));
    if (fd.get() < 0 || fstat(fd.get(), &now) < 0)
        return -1;
    if (!same_object(now, sb) || !S_ISREG(now.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    return fd.release();
}

} // namespace

bool read_up_to(int fd, size_t max, std::string &bytes) {
    bytes.resize(max);
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && got == 0) {
            bytes.clear();
            return false;
        }
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

BodyFile::~BodyFile() {
    close();
}

void BodyFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    if (folder_ >= 0)
        ::close(folder_);
    fd_ = folder_ = -1;
}

bool BodyFile::open(const char *path) {
    close();
    len_ = 0;
    is_dir_ = read_whole_ = false;
    bytes_.reset();
    // The one lookup of the name; it opens nothing for reading.
    UniqueFd found(::open(path, O_PATH | O_CLOEXEC));
    struct stat sb;
    if (found.get() < 0 || fstat(found.get(), &sb) < 0)
        return false;
    is_dir_ = S_ISDIR(sb.st_mode);
    if (is_dir_) {
        folder_ = found.release();
        return true;
    }
    if (!S_ISREG(sb.st_mode)) {
        errno = ENXIO;
        return false;
    }
    struct stat now;
    UniqueFd file(open_found(found.get(), sb, path, now));
    if (file.get() < 0)
        return false;
    sb_ = now;
    if (now.st_size == 0) {
        auto bytes = std::make_shared<std::string>();
        if (!read_up_to(file.get(), small_body_max, *bytes))
            return false;
        bytes_ = std::move(bytes);
        read_whole_ = true;
        len_ = static_cast<int64_t>(bytes_->size());
    } else {
        len_ = now.st_size;
    }
    fd_ = file.release();
    return true;
}

void BodyFile::use_bytes(std::shared_ptr<const std::string> bytes, const struct stat &sb) {
    close();
    sb_ = sb;
    len_ = static_cast<int64_t>(bytes->size());
    is_dir_ = false;
    read_whole_ = true;
    bytes_ = std::move(bytes);
}

size_t BodyFile::read_at(int64_t offset, char *buf, size_t n) const {
    if (read_whole_) {
        if (offset < 0 || static_cast<size_t>(offset) >= bytes_->size())
            return 0;
        const size_t got = std::min(n, bytes_->size() - static_cast<size_t>(offset));
        bytes_->copy(buf, got, static_cast<size_t>(offset));
        return got;
    }
    ssize_t got = pread(fd_, buf, n, offset);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

int BodyFile::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int BodyFile::release_folder() {
    int fd = folder_;
    folder_ = -1;
    return fd;
}

int open_folder(int found) {
    // Through /proc, reading the folder needs its read permission only, as an open of
    // its name does; an open of "." inside it would need its search permission too.
    const int fd = ::open(SelfPath(found).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && no_proc(errno))
        return openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

bool times_maintained(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) < 0)
        return false;
    const auto type = static_cast<uint32_t>(fs.f_type);
    return std::find(std::begin(unkept_file_systems), std::end(unkept_file_systems), type) ==
           std::end(unkept_file_systems);
}

bool short_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}
