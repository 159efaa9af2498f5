// pagewell under test: the real binary started on a free loopback port, serving a
// folder, and taken as ready once its loop waits (its listening queue set up);
// stopped with SIGINT by stop(), killed when the object goes away.
#pragma once

#include "proc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsup {

class Server {
  public:
    // `drop_root` runs it as nobody when the test is root; `prefix` runs it under
    // another program, such as prlimit.
    Server(const std::string &bin, const std::string &dir, bool drop_root = false,
           const std::vector<std::string> &prefix = {});
    // The same with its standard output and error on the given descriptors (the
    // child's copies: the caller closes its own); out() and err() then have nothing.
    Server(const std::string &bin, const std::string &dir, int out_fd, int err_fd,
           bool drop_root = false);

    // True once the server has handled everything that has reached it so far (see
    // wait_idle): what the test has just sent, closed or signalled.
    bool idle(std::chrono::milliseconds timeout = 30s);
    // True once its trace (out()) holds `needle` at least `n` times.
    bool traced(const std::string &needle, size_t n = 1, std::chrono::milliseconds timeout = 30s);

    // Stops the server as a user would, expects a clean exit (status 0, which under
    // the sanitizers also means no leak report) and returns its whole trace.
    std::string stop();

    std::string url(const std::string &href = "") const;

    uint16_t port;
    Process proc;
    bool ready = false;
};

// How many times `needle` occurs in `s`, overlapping ones included.
size_t count(const std::string &s, const std::string &needle);

} // namespace testsup
