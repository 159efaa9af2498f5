// The files behind answers: looking one up and opening it without blocking, with its
// kind and the number of bytes it will deliver. Only regular files are ever opened.
// A BodyFile owns its descriptor.
#pragma once

#include <cstdint>

class BodyFile {
  public:
    BodyFile() = default;
    // Takes over an open descriptor.
    explicit BodyFile(int fd) : fd_(fd) {}
    ~BodyFile();
    BodyFile(const BodyFile &) = delete;
    BodyFile &operator=(const BodyFile &) = delete;

    // Looks `path` up: a folder is found but not opened, a regular file is opened for
    // reading, and anything else (a named pipe, a socket, a device) is refused without
    // being opened (ENXIO), so that serving never disturbs the programs that use it.
    // False with errno set when there is nothing to serve.
    bool open(const char *path);
    bool is_open() const { return fd_ >= 0; }
    bool is_dir() const { return is_dir_; }
    // Open on a regular file, the only kind that is opened.
    bool is_regular() const { return fd_ >= 0; }
    // The size of a regular file as its status gives it; nothing for a folder.
    int64_t len() const { return len_; }
    int fd() const { return fd_; }
    // Gives the descriptor away; the file is then closed by its new owner.
    int release();
    void close();

  private:
    int fd_ = -1;
    int64_t len_ = 0;
    bool is_dir_ = false;
};

// True when a lookup, open or folder scan failed with `err` for want of descriptors
// or memory: the server's own shortage, not a fault of the request.
bool short_of_resources(int err);
