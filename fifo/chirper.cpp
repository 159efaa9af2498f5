// chirper: feeds the named pipe "myfifo" of the working directory with a numbered
// greeting, "hello,world-N\n" and its zero byte, once a second. One persistent write
// event on the pipe drives the writes; the sleep at the end of each callback is the
// only pacing. No signal is handled: a reader that goes away ends it by SIGPIPE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char *fifo_path = "myfifo";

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

// Writes the next numbered message, zero byte included, in one write, then sleeps a
// second. The counter advances even when the write fails, so a lost message leaves a
// gap in the numbering. A failed or short write is not retried: each message is at
// most 24 bytes, below PIPE_BUF, so a blocking write to a pipe moves it whole or not
// at all.
static void write_cb(int fd, short what, void *arg) {
    (void)what;
    (void)arg;
    static int num = 0;
    char buf[1024];
    memset(buf, 0, sizeof buf);
    int len = snprintf(buf, sizeof buf, "hello,world-%d\n", num++);
    if (len > 0 && static_cast<size_t>(len) < sizeof buf) {
        ssize_t n = write(fd, buf, static_cast<size_t>(len) + 1);
        (void)n;
    }
    sleep(1);
}

int main() {
    // Blocks until a reader opens the pipe.
    int fd = open(fifo_path, O_WRONLY);
    if (fd == -1) {
        perror("open error");
        exit(1);
    }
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
