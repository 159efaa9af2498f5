// The files behind answers: opening one without blocking, with its kind and the
// number of bytes it will deliver. A BodyFile owns its descriptor.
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

    // Opens `path` for reading. False with errno set when it cannot be opened.
    bool open(const char *path);
    bool is_open() const { return fd_ >= 0; }
    bool is_dir() const { return is_dir_; }
    bool is_regular() const { return is_regular_; }
    // The size of a regular file; nothing for anything else.
    int64_t len() const { return len_; }
    int fd() const { return fd_; }
    // Gives the descriptor away; the file is then closed by its new owner.
    int release();
    void close();

  private:
    int fd_ = -1;
    int64_t len_ = 0;
    bool is_dir_ = false;
    bool is_regular_ = false;
};
