// Delivering signals into blocked system calls, found through /proc/self/task/<tid>/syscall.
#include "interrupt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace clienttest {

using namespace std::chrono_literals;

namespace {

// Only ever grows, so a sender takes its value before a signal and waits for it to rise, with no
// reset between rounds.
std::atomic<int> handled{0};

void count_signal(int) {
    handled.fetch_add(1);
}

// True while thread `tid` sleeps in one of `syscalls`; the file reads "running" while it runs.
bool asleep_in(pid_t tid, const std::vector<long> &syscalls) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running")
        return false;
    // A thread blocked outside any system call reads as -1, which matches no call number.
    long nr = std::stol(first);
    return std::find(syscalls.begin(), syscalls.end(), nr) != syscalls.end();
}

// Tests `pred` before the deadline, so even a zero timeout checks once; false means time ran out.
template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

NoRestartHandler::NoRestartHandler() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: an interrupted call fails with EINTR
    if (sigaction(SIGUSR1, &sa, &old_) != 0)
        throw std::runtime_error("sigaction failed");
}

NoRestartHandler::~NoRestartHandler() {
    sigaction(SIGUSR1, &old_, nullptr);
}

Interrupted interrupt_blocked(const std::function<long()> &call, const std::vector<long> &syscalls,
                              int rounds, const std::function<void()> &release) {
    Interrupted r;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tid = gettid();
        r.result = call();
        // errno belongs to each thread, so it has to be saved here, before the worker does
        // anything else.
        r.error = errno;
        done = true;
    });
    wait_for([&] { return tid.load() != 0; });

    for (int i = 0; i < rounds; i++) {
        // The wait also ends when the call has returned, hence the second look at `done`: a bare
        // read with 3 rounds fails at the first signal and leaves `signals` at 1.
        if (!wait_for([&] { return done || asleep_in(tid, syscalls); }) || done)
            break;
        int before = handled.load();
        syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
        // Until the handler has run, the thread may still look asleep, and a second SIGUSR1 would
        // merge with the pending one.
        if (!wait_for([&] { return handled.load() > before; }))
            break;
        r.signals++;
    }
    // Runs even after a timeout, since the join would otherwise wait on a call still blocked.
    release();
    worker.join();
    return r;
}

} // namespace clienttest
