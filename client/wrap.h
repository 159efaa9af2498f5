// Error-checking wrappers of the socket and descriptor calls.
// Fatal wrappers (Socket, Bind, Listen, Connect, Accept, Close) report a failure through
// perr_exit and end the process; I/O wrappers (Read, Write, Readn, Writen, Readline) repeat a
// call that a signal interrupted and return -1 on any other failure, errno left in place.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

// Prints "message: <error text>" on standard error and exits with status 255.
[[noreturn]] void perr_exit(const char *message);

// Each returns what its system call returned; a failure ends the process.
int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr *addr, socklen_t addrlen);
int Listen(int fd, int backlog);
// Not repeated when a signal interrupts it: that, too, ends the process.
int Connect(int fd, const struct sockaddr *addr, socklen_t addrlen);
// Repeated for as long as it fails with ECONNABORTED or EINTR.
int Accept(int fd, struct sockaddr *addr, socklen_t *addrlen);
int Close(int fd);

// One read or write, as short as the system call made it; 0 from Read is end of file.
ssize_t Read(int fd, void *buf, size_t count);
ssize_t Write(int fd, const void *buf, size_t count);
// Reads until `count` bytes have come or end of file; returns the bytes read. On -1 the bytes
// read so far are in `buf`, uncounted.
ssize_t Readn(int fd, void *buf, size_t count);
// Writes all `count` bytes and returns `count`; a write of 0 bytes also gives -1.
ssize_t Writen(int fd, const void *buf, size_t count);
// Reads one line of at most `capacity` - 1 bytes, the line feed kept, and stores a NUL after it;
// returns the bytes stored, 0 at end of file. On -1 the buffer has no NUL. With `capacity` 0
// nothing is stored and 0 is returned.
// The bytes come from one read-ahead buffer of 100 bytes for the whole process, whatever
// descriptor a call names: bytes read ahead on one descriptor go to the next caller, so it
// serves one descriptor per process and does not mix with Read or Readn on that descriptor.
ssize_t Readline(int fd, void *buf, size_t capacity);
