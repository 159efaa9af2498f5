// murmur: feeds the named pipe "testfifo" of the working directory with "hello
// libevent" and its zero byte once a second. The pipe is opened non-blocking, so the
// start fails at once when no reader has it open. One persistent write event drives
// the writes; the sleep at the end of each callback is the only pacing. No signal is
// handled: a reader that goes away ends it by SIGPIPE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char *fifo_path = "testfifo";

// Owners of what main creates; declared in the order of creation, so they release
// in reverse: the event, the event base, then the descriptor.
struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};
struct event_deleter {
    void operator()(event *ev) const { event_free(ev); }
};
struct base_deleter {
    void operator()(event_base *base) const { event_base_free(base); }
};

} // namespace

// Reports `str` and the current error in perror's form, then ends the process with
// status 1. Does not return.
[[noreturn]] static void sys_err(const char *str) {
    perror(str);
    exit(1);
}

// Writes the 15-byte message, zero byte included, in one write, then sleeps a second.
// The descriptor is non-blocking: when the pipe lacks room the write fails with
// EAGAIN and that message is lost; nothing is retried or reported.
static void write_cb(int fd, short what, void *arg) {
    (void)what;
    (void)arg;
    char buf[] = "hello libevent";
    static_assert(sizeof buf == 15);
    ssize_t n = write(fd, buf, strlen(buf) + 1);
    (void)n;
    sleep(1);
}

int main() {
    // Fails with ENXIO when no process has the pipe open for reading.
    int fd = open(fifo_path, O_WRONLY | O_NONBLOCK);
    if (fd == -1)
        sys_err("open err");
    fd_closer fd_owner{fd};

    std::unique_ptr<event_base, base_deleter> base(event_base_new());
    if (!base) {
        fputs("event_base_new error\n", stderr);
        return 1;
    }
    std::unique_ptr<event, event_deleter> ev(
        event_new(base.get(), fd, EV_WRITE | EV_PERSIST, write_cb, nullptr));
    if (!ev || event_add(ev.get(), nullptr) != 0) {
        fputs("event error\n", stderr);
        return 1;
    }

    // Runs until a signal ends the process; returns only if the loop itself fails.
    event_base_dispatch(base.get());
    return 0;
}
