// Interrupting a blocked system call: a SIGUSR1 handler installed without SA_RESTART, so that
// the kernel fails the call with EINTR instead of restarting it, and a driver that sends the
// signal only while the calling thread is asleep inside that call.
#pragma once

#include <csignal>
#include <functional>
#include <vector>

namespace clienttest {

// Installs the handler for the life of the object and restores the previous one after.
class NoRestartHandler {
  public:
    NoRestartHandler();
    ~NoRestartHandler();
    NoRestartHandler(const NoRestartHandler &) = delete;
    NoRestartHandler &operator=(const NoRestartHandler &) = delete;

  private:
    struct sigaction old_ {};
};

struct Interrupted {
    long result = 0; // what the call returned
    int error = 0;   // errno right after it
    int signals = 0; // handler runs that interrupted the call while it was asleep
};

// Runs `call` on a new thread. Up to `rounds` times, waits until the thread is asleep in one of
// the system calls `syscalls` (numbers as in <sys/syscall.h>) and interrupts it; then runs
// `release`, which must let the call finish, and waits for it. Needs a NoRestartHandler.
Interrupted interrupt_blocked(const std::function<long()> &call, const std::vector<long> &syscalls,
                              int rounds, const std::function<void()> &release);

} // namespace clienttest
