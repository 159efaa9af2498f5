// pagewell under test.
#include "server.h"

#include "net.h"

#include <csignal>
#include <gtest/gtest.h>

namespace testsup {

// Starts the server binary on a free port and lets a test wait on its state rather than on time.
// Both constructors need `port` declared before `proc`, since the command line is built from it;
// they record the outcome in `ready` and do not throw. After that, idle() and traced() poll the
// process and its output, and stop() ends it.
static std::vector<std::string> server_argv(const std::string &bin,
                                            const std::vector<std::string> &prefix, uint16_t port,
                                            const std::string &dir) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {bin, std::to_string(port), dir});
    return argv;
}

Server::Server(const std::string &bin, const std::string &dir, bool drop_root,
               const std::vector<std::string> &prefix)
    : port(free_port()), proc({server_argv(bin, prefix, port, dir), "", false, drop_root}) {
    // idle() is asked only if wait_bound succeeds; otherwise `ready` is false at once.
    ready = wait_bound(port) && idle();
}

Server::Server(const std::string &bin, const std::string &dir, int out_fd, int err_fd,
               bool drop_root)
    : port(free_port()), proc([&] {
          Process::Options o;
          o.argv = server_argv(bin, {}, port, dir);
          o.drop_root = drop_root;
          o.out_fd = out_fd;
          o.err_fd = err_fd;
          return o;
      }()) {
    ready = wait_bound(port) && idle();
}

bool Server::idle(std::chrono::milliseconds timeout) {
    return wait_idle(proc.pid(), timeout);
}

bool Server::traced(const std::string &needle, size_t n, std::chrono::milliseconds timeout) {
    // Each pass rereads the whole output file, so earlier matches count too.
    return wait_until([&] { return count(proc.out(), needle) >= n; }, timeout);
}

std::string Server::stop() {
    // The loop sees the closes that the test has just made first.
    EXPECT_TRUE(idle());
    proc.signal(SIGINT);
    // A timeout gives nullopt, which differs from 0 and fails as well. EXPECT lets the function go
    // on and return the trace.
    EXPECT_EQ(proc.wait(30s), std::optional<int>(0)) << proc.err();
    return proc.out();
}

std::string Server::url(const std::string &href) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + href;
}

size_t count(const std::string &s, const std::string &needle) {
    size_t n = 0;
    // Moving on by one finds overlaps: "aa" occurs 3 times in "aaaa".
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        n++;
    return n;
}

} // namespace testsup
