// A child process for end-to-end tests: started with fork and exec, its standard
// output and error written to files in a private folder so that nothing blocks on a
// full pipe, and killed and reaped when the object goes away.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsup {

using namespace std::chrono_literals;

class Process {
  public:
    struct Options {
        std::vector<std::string> argv; // argv[0] is the path of the program
        std::string cwd;               // empty: the test's own working directory
        bool pipe_stdin = false;       // else standard input is /dev/null
        bool drop_root = false;        // when run as root, run the child as nobody
        // The child leads a process group of its own, and a kill reaches everything
        // it has started (a browser's helper processes, say).
        bool own_group = false;
        // When set, the child's standard output or error goes to this descriptor
        // instead of its file (out() and err() then have nothing).
        int out_fd = -1;
        int err_fd = -1;
    };

    explicit Process(Options opts);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // The write end of the child's standard input (pipe_stdin only), -1 once closed.
    int stdin_fd() const { return in_fd_; }
    void write_stdin(const std::string &bytes);
    void close_stdin();

    // Everything the child has written so far.
    std::string out() const;
    std::string err() const;

    void signal(int sig) const;
    // Exit status (0-255), or 128 + signal number for a child ended by a signal;
    // nullopt if the child is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
    bool running();

  private:
    pid_t pid_ = -1;
    bool own_group_ = false;
    int in_fd_ = -1;
    std::optional<int> status_;
    std::string dir_, out_path_, err_path_;
};

// Runs a program to its end with the given standard input; kills it after `timeout`.
struct RunResult {
    int status = -1; // as Process::wait; -1 when it had to be killed
    std::string out, err;
};
RunResult run(const std::vector<std::string> &argv, const std::string &input = "",
              const std::string &cwd = "", std::chrono::milliseconds timeout = 10s);

std::string read_file(const std::string &path);

// The state letter of process `pid` as /proc/PID/stat gives it (R, S, T, Z...), or 0
// once it has been reaped.
char process_state(pid_t pid);
// The system call that process `pid` sleeps in, by number (as in <sys/syscall.h>);
// -1 while it runs (from the moment it is woken), or once it has ended.
long sleeping_call(pid_t pid);

// True once `pid` is asleep in an epoll wait, its event loop's, and has not woken
// between two looks a few milliseconds apart: whatever reached its sockets, pipes or
// signals before the call has been handled. A process that is woken is running as
// far as /proc/PID/syscall tells, even before it is given a processor, so a busy
// machine cannot make a process with work to do look idle. False if it is not so
// within `timeout`, or (at once) once the process has ended.
bool wait_idle(pid_t pid, std::chrono::milliseconds timeout = 30s);

// Asks `done` every few milliseconds until it holds (true) or `timeout` has passed
// (false): for a state the test reads off the system, never a length of time.
template <class Done> bool wait_until(Done done, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reaps the child `pid` once it has ended: its exit status, or 128 + signal number;
// nullopt if it is still running after `timeout`.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

} // namespace testsup
