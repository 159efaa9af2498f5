// The descriptors that the trace and the reports go to: how each kind is written
// without blocking, the pending text written from, the lines a failed write drops and
// the torn line it leaves, and the counts of dropped lines.
//
// How a descriptor is written follows from what it is:
//   regular file, block device, /dev/null   directly: it takes everything it is given
//   pipe, terminal, other device            without blocking, through a descriptor of
//                                           its own opened anew (the given one keeps
//                                           its flags), waiting for it to be ready
//   socket                                  sent with MSG_DONTWAIT, waiting likewise
// A write that fails (a full disk, a reader gone) drops the lines pending, whole; a
// line cut by the failure is cut off the end of a regular file, or else finished once
// the descriptor takes bytes again.
#include "trace_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

size_t dropped[2][drop_kinds] = {};

ssize_t put(const Sink &s, const char *data, size_t n) {
    if (s.kind == Kind::Socket)
        return send(s.fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(s.fd, data, n);
}

// Cuts what the writes put of the line at `s.front` off the end of a regular file
// again, where nothing was written after it, so that the file ends with a whole line.
bool cut_torn(const Sink &s) {
    if (!s.regular)
        return false;
    const off_t at = lseek(s.fd, 0, SEEK_CUR);
    const off_t back = at - static_cast<off_t>(s.sent - s.front);
    struct stat sb;
    return at >= 0 && back >= 0 && fstat(s.fd, &sb) == 0 && sb.st_size == at &&
           ftruncate(s.fd, back) == 0 && lseek(s.fd, back, SEEK_SET) == back;
}

// A write to `s` failed with `err`: the lines not yet written are dropped, whole. A
// line that the writes before left torn is cut off the file where it can be, and is
// otherwise kept to be finished by a later write.
void fail(Sink &s, int err) {
    s.error = err;
    size_t keep = s.front;
    if (s.sent > s.front) {
        if (cut_torn(s))
            s.sent = s.front;
        else
            keep = s.lines.front().end;
    }
    while (!s.lines.empty() && s.lines.back().end > keep) {
        count_dropped(s.lines.back().stream, Failed);
        s.lines.pop_back();
    }
    s.pending.resize(keep);
}

// `n` more bytes of `s` are written: the lines written whole are let go.
void sent(Sink &s, size_t n) {
    s.sent += n;
    s.error = 0;
    while (!s.lines.empty() && s.lines.front().end <= s.sent) {
        s.front = s.lines.front().end;
        s.lines.pop_front();
    }
}

// Writes what `s` holds until it is written, the descriptor is full (and waited for)
// or a write fails.
void write_some(Sink &s) {
    while (s.sent < s.pending.size()) {
        const ssize_t n = put(s, s.pending.data() + s.sent, s.pending.size() - s.sent);
        if (n > 0) {
            sent(s, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && s.ready != nullptr) {
            if (event_add(s.ready, nullptr) == 0)
                s.waiting = true;
            return;
        }
        fail(s, n < 0 ? errno : EIO);
        return;
    }
}

bool is_dev_null(const struct stat &sb) {
    return S_ISCHR(sb.st_mode) && sb.st_rdev == makedev(1, 3);
}

// A pipe or terminal gets a description of its own. Where it cannot be opened anew
// (no /proc, no permission), the given one is made non-blocking until close_sink puts
// its flags back.
void open_anew(Sink &s, int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        s.fd = own;
        s.own_fd = true;
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        s.given_flags = flags;
}

} // namespace

void count_dropped(Stream stream, Drop why, size_t n) {
    dropped[static_cast<size_t>(stream)][why] += n;
}

size_t take_dropped(Stream stream, Drop why) {
    size_t &count = dropped[static_cast<size_t>(stream)][why];
    const size_t taken = count;
    count = 0;
    return taken;
}

void write_out(Sink &s) {
    write_some(s);
    if (s.sent == s.pending.size()) {
        s.pending.clear();
        if (s.pending.capacity() > 4 * sink_batch)
            s.pending.shrink_to_fit();
        s.sent = s.front = 0;
    } else if (s.front >= sink_batch) {
        // A reader that keeps the sink waiting: what it has taken goes.
        s.pending.erase(0, s.front);
        s.sent -= s.front;
        for (Line &l : s.lines)
            l.end -= s.front;
        s.front = 0;
    }
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void open_sink(Sink &s, event_base *base, int fd, event_callback_fn ready) {
    s.given_fd = s.fd = fd;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode) || is_dev_null(sb)) {
        s.regular = S_ISREG(sb.st_mode);
        s.discards = is_dev_null(sb);
        return; // written directly; a descriptor that fstat refuses fails its writes
    }
    if (S_ISSOCK(sb.st_mode)) {
        s.kind = Kind::Socket;
    } else {
        s.kind = Kind::Nonblocking;
        open_anew(s, fd);
    }
    s.ready = event_new(base, s.fd, EV_WRITE, ready, &s);
}

void close_sink(Sink &s, int standard) {
    if (s.ready != nullptr)
        event_free(s.ready);
    s.ready = nullptr;
    s.waiting = false;
    if (s.own_fd)
        close(s.fd);
    s.own_fd = false;
    if (s.given_flags >= 0)
        fcntl(s.given_fd, F_SETFL, s.given_flags);
    s.given_flags = -1;
    s.given_fd = s.fd = standard;
    s.kind = Kind::Direct;
    s.discards = false;
}
