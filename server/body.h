// The files behind answers: looking a name up once and asking the object found, with
// its kind and the number of bytes it will deliver. Only regular files are opened for
// reading, and only the object that the lookup found. A BodyFile owns its descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>

// Bodies up to this size are read whole before their head is written, and copied
// behind it; so are the files whose status says they are empty (see BodyFile::open).
constexpr int64_t small_body_max = 16 << 10;

// Reads `fd` from where it stands, up to `max` bytes or to its end, into `bytes`, which
// holds what was read. False with errno set when the first read fails; a later failure
// ends what was read.
bool read_up_to(int fd, size_t max, std::string &bytes);

// An owned descriptor, closed when it goes; -1 for none.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1);
    // Gives the descriptor away to a new owner.
    int release();

  private:
    int fd_;
};

class BodyFile {
  public:
    BodyFile() = default;
    // Takes over an open descriptor.
    explicit BodyFile(int fd) : fd_(fd) {}
    ~BodyFile();
    BodyFile(const BodyFile &) = delete;
    BodyFile &operator=(const BodyFile &) = delete;

    // Looks `path` up once, following links, and asks the object found, never the name
    // again: a folder is held by a descriptor that names it without opening it
    // (release_folder()); a regular file is opened for reading as that same object;
    // anything else (a named pipe, a socket, a device) is refused without being opened
    // (ENXIO), so that serving never disturbs the programs that use it. A regular file
    // whose status says 0 bytes, as the pseudo files of /proc and /sys say whatever they
    // hold, is read at once, up to small_body_max bytes, and delivers what was read.
    // False with errno set when there is nothing to serve.
    bool open(const char *path);
    // Open on a regular file, the only kind that is opened, or serving bytes read
    // from one (use_bytes()).
    bool is_open() const { return fd_ >= 0 || read_whole_; }
    bool is_dir() const { return is_dir_; }
    // The number of bytes the file delivers: its size as the open descriptor's status
    // gives it, or what was read of a file whose status says 0; nothing for a folder.
    int64_t len() const { return len_; }
    int fd() const { return fd_; }
    // The status of the open regular file, as its descriptor gave it at the open.
    const struct stat &status() const { return sb_; }
    // Serves `bytes` from here on, all the bytes of the regular file whose status is
    // `sb`, read through this one's descriptor or kept from an earlier open; the
    // descriptor, if any, is closed.
    void use_bytes(std::shared_ptr<const std::string> bytes, const struct stat &sb);
    // Reads up to `n` bytes from `offset` on, from the file or from what was read at
    // its open. Returns the count read; 0 past the end or when the read fails.
    size_t read_at(int64_t offset, char *buf, size_t n) const;
    // Gives the descriptor away; the file is then closed by its new owner.
    int release();
    // Gives away the descriptor of the folder that open() found (one that names the
    // folder and reads nothing, O_PATH); -1 when it found no folder.
    int release_folder();
    void close();

  private:
    int fd_ = -1;
    int folder_ = -1;
    int64_t len_ = 0;
    bool is_dir_ = false;
    bool read_whole_ = false; // the body is `bytes_`, read at the open or kept
    std::shared_ptr<const std::string> bytes_;
    struct stat sb_ = {};
};

// Opens for reading the folder that `found` (as BodyFile::release_folder() gives it)
// names, the same object whatever its name leads to by now. -1 with errno set.
int open_folder(int found);

// How far back a file's or folder's times must lie before what was read of it is
// kept: further than any file system's clock steps (two seconds on FAT), so that a
// change made after the read cannot leave its times as they were.
constexpr time_t settled_seconds = 2;
// True when the times of `fd` tell whether it has changed: false on the kernel's
// pseudo file systems and FUSE, whose times do not move as their contents change.
bool times_maintained(int fd);

// True when a lookup, open or folder scan failed with `err` for want of descriptors
// or memory: the server's own shortage, not a fault of the request.
bool short_of_resources(int err);
