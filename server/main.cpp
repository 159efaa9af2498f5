// Entry of pagewell: fills closed standard descriptors, checks the command line,
// enters the served directory, raises the descriptor limit, creates the event base,
// the listener on every local IPv4 address and the SIGINT event, runs the loop, and
// tears down when it ends, freeing the connections still open: status 0 after SIGINT,
// 1 when a connection could not be set up.
#include "connection.h"
#include "courier.h"
#include "trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct BaseFree {
    void operator()(event_base *b) const { event_base_free(b); }
};
struct ListenerFree {
    void operator()(evconnlistener *l) const { evconnlistener_free(l); }
};
struct EventFree {
    void operator()(event *e) const { event_free(e); }
};

// Opens each of the descriptors 0 to 2 that the server was started without on
// /dev/null, so that none of them is the next one opened: were descriptor 1 closed,
// the event base's signal pipe could take its number and the trace be written into
// it, each byte read back as a signal. False when /dev/null cannot be opened.
bool fill_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is taken, and the ones below fd are open by now.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

// Start-up failures on standard error, after every line standard output was given
// before them: stdio holds a pipe's or a file's lines until exit, while standard
// error is written at once, so those lines are handed over first.
void report(const char *text) {
    fflush(stdout);
    fputs(text, stderr);
}
// The same, as perror says errno's reason after `what`.
void report_error(const char *what) {
    const int err = errno;
    fflush(stdout);
    errno = err;
    perror(what);
}

// Every connection holds a descriptor, and so does every file being sent: take as
// many as the system allows this process.
void raise_descriptor_limit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    if (!fill_standard_descriptors()) {
        report_error("pagewell: /dev/null");
        return 1;
    }
    if (argc <= 2) {
        puts("./pagewell port path");
        return -1;
    }
    if (chdir(argv[2]) < 0) {
        printf("dir is not exists: %s\n", argv[2]);
        report_error("chdir err:");
        return -1;
    }
    // A peer that resets its connection must cost only that connection: writes to
    // it fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    std::unique_ptr<event_base, BaseFree> base(event_base_new());
    if (!base) {
        report("Could not initialize libevent!\n");
        return 1;
    }
    trace_open(base.get());

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));

    std::unique_ptr<evconnlistener, ListenerFree> listener(evconnlistener_new_bind(
        base.get(), listener_cb, base.get(), LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
        reinterpret_cast<sockaddr *>(&sin), sizeof sin));
    if (!listener) {
        report("Could not create a listener!\n");
        return 1;
    }
    evconnlistener_set_error_cb(listener.get(), listener_errorcb);
    deepen_queue(evconnlistener_get_fd(listener.get()));
    cork_accepted(evconnlistener_get_fd(listener.get()));

    std::unique_ptr<event, EventFree> signal_event(
        event_new(base.get(), SIGINT, EV_SIGNAL | EV_PERSIST, signal_cb, base.get()));
    if (!signal_event || event_add(signal_event.get(), nullptr) < 0) {
        report("Could not create/add a signal event!\n");
        return 1;
    }

    event_base_dispatch(base.get());
    // The loop is broken only when a connection could not be set up: a failure.
    const int status = event_base_got_break(base.get()) ? 1 : 0;

    // The connections still open are freed while the listener, disabled, can accept
    // none (a pause of accepting that ends meanwhile only arms it again).
    evconnlistener_disable(listener.get());
    signal_event.reset();
    const ListingCounts cut = listing_counts();
    report_listings_cut(cut.ended, cut.refused);
    conn_free_all(base.get());
    listener.reset();
    trace_done();
    trace_close();
    base.reset();
    return status;
}
