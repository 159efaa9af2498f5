// Small files' bytes kept across requests: the body of a regular file of up to
// small_body_max bytes, read once and served again while one status call of its
// resource path shows the same file unchanged. The answer code gets a BodyFile either
// way and never knows where its bytes came from.
#pragma once

#include "body.h"

#include <cstddef>

// The bound on what is kept: at most this many files and this many bytes of their
// bodies, the file served least recently going first to make room.
constexpr size_t kept_files_max = 1024;
constexpr size_t kept_bytes_max = 2 << 20;

// Makes `file` the resource at `path` (a resource path, as the lookup uses it): the
// bytes kept for `path` while its status is that of the file they were read from,
// unchanged; else what BodyFile::open finds, whose bytes are kept for the next request
// when it is a small regular file whose times lie settled_seconds back on a file
// system whose times move. False with errno set, as BodyFile::open, when there is
// nothing to serve.
bool open_body(BodyFile &file, const char *path);
