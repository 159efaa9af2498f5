// Small files' bytes kept across requests: the body of a regular file of up to
// small_body_max bytes, read once and served again for a second while one status call
// of its resource path shows the same file unchanged. The answer code gets a BodyFile
// either way and never knows where its bytes came from.
#pragma once

#include "body.h"

#include <cstddef>

// The bound on what is kept: at most this many files and this many bytes of their
// bodies, the file served least recently going first to make room.
constexpr size_t kept_files_max = 1024;
constexpr size_t kept_bytes_max = 2 << 20;

// How long kept bytes are served after they were read, on the rules' clock (clock.h);
// past that the file is opened and read again. A status call cannot see every change:
// a write through a shared mapping (a database, a counter file) moves neither the
// times nor the size once its page is dirty. A second costs a hot file one open and
// read per second.
constexpr int kept_trusted_seconds = 1;

// Makes `file` the resource at `path` (a resource path, as the lookup uses it): the
// bytes kept for `path`, within kept_trusted_seconds of their read, while its status
// is that of the file they were read from, unchanged; else what BodyFile::open finds, whose bytes
// are kept for the next request when it is a small regular file whose times lie settled_seconds
// back on a file system whose times move. False with errno set, as BodyFile::open, when there is
// nothing to serve.
bool open_body(BodyFile &file, const char *path);
