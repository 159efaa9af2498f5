// Child processes for end-to-end tests.
#include "proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsup {

// Starts a program with fork and exec, gathers its output through files and watches processes
// through /proc. The constructor prepares descriptors, group and user before execv; afterwards
// out() and err() reread the files from the start at each call. wait() polls through wait_child
// and keeps the decoded result in status_, which also tells the destructor whether the child still
// has to be killed and reaped. wait_idle needs only a pid and compares successive snapshots taken
// by sleep_of.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An exit with 3 gives 3, a death by SIGKILL (9) gives 137. A program that itself exits with 137
// looks the same.
static int decode_status(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

Process::Process(Options opts) : own_group_(opts.own_group) {
    char tmpl[] = "/tmp/pw-proc-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";

    int in_pipe[2] = {-1, -1};
    // Without O_CLOEXEC the new program would inherit the write end of its own input and never see
    // end of file. The copy that dup2 makes at 0 does not carry the flag.
    if (opts.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");

    // Built before the fork, so that the child need not allocate memory. The pointers lead into
    // opts.argv, which outlives the execv.
    std::vector<char *> argv;
    for (auto &a : opts.argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = opts.pipe_stdin ? in_pipe[0] : open("/dev/null", O_RDONLY);
        // Opened before root is given up: mkdtemp's folder admits only its owner, so nobody could
        // not create files in it.
        int out = opts.out_fd >= 0 ? opts.out_fd
                                   : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = opts.err_fd >= 0 ? opts.err_fd
                                   : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (opts.own_group)
            setpgid(0, 0);
        // A relative argv[0] is looked up from this folder, because execv comes later. Below, the
        // group must change before the user, as setgid needs the root rights that setuid drops.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(126);
        // Permission checks mean nothing to root; such tests run the child as nobody.
        if (opts.drop_root && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // The test runner may ignore SIGPIPE or block signals; the child starts clean.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execv, as ignored signals do.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the test; wait() reports the 127 like any exit status.
        _exit(127);
    }
    // Both sides set the group, so that it exists whichever of them runs first.
    if (opts.own_group)
        setpgid(pid_, pid_);
    // The parent drops its read end, so that a write fails once no reader is left instead of
    // filling the pipe.
    if (opts.pipe_stdin) {
        close(in_pipe[0]);
        in_fd_ = in_pipe[1];
    }
}

Process::~Process() {
    close_stdin();
    if (pid_ > 0 && !status_) {
        // The leader is not reaped yet, so its group id still names this group.
        kill(own_group_ ? -pid_ : pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
    rmdir(dir_.c_str());
}

// One write may take only part: if 4096 of 10000 bytes go, the next starts at offset 4096 with
// 5904 left. Blocks while the pipe is full.
void Process::write_stdin(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(in_fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to child's stdin failed");
        off += static_cast<size_t>(n);
    }
}

void Process::close_stdin() {
    if (in_fd_ >= 0)
        close(in_fd_);
    // Makes a second call harmless, such as the destructor's; the old number may by then belong to
    // another file.
    in_fd_ = -1;
}

std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

void Process::signal(int sig) const {
    if (pid_ > 0)
        kill(pid_, sig);
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st;
        // Asked before the clock is read, so even a zero timeout looks once; running() relies on
        // this.
        if (waitpid(pid, &st, WNOHANG) == pid)
            return decode_status(st);
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the first result is kept. After a timeout status_ stays
    // empty and a later call tries again.
    if (!status_)
        status_ = wait_child(pid_, timeout);
    return status_;
}

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The state follows the name in parentheses, which may hold blanks.
    const size_t name_end = stat.rfind(')');
    // In "42 (a) b) S 1" the last parenthesis is at 8, so the state is at 10. An unreadable file
    // leaves the string empty and gives 0.
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : 0;
}

long sleeping_call(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running")
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

namespace {

// The system call that `pid` sleeps in, by number (-1 while it runs, or when it has
// ended), and how many times it has given up the processor so far.
struct Sleep {
    long call = -1;
    long switches = -1;
};

Sleep sleep_of(pid_t pid) {
    Sleep s;
    const long call = sleeping_call(pid);
    if (call < 0)
        return s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            s.switches = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    // Set last, and the switch count stays -1 if its line was not found, which in_epoll_wait
    // rejects.
    s.call = call;
    return s;
}

bool in_epoll_wait(const Sleep &s) {
    return s.switches >= 0 &&
           (s.call == SYS_epoll_wait || s.call == SYS_epoll_pwait || s.call == SYS_epoll_pwait2);
}

// True once `pid` has ended: it is gone, or a zombie that waits to be reaped.
bool has_ended(pid_t pid) {
    const char state = process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

} // namespace

bool wait_idle(pid_t pid, std::chrono::milliseconds timeout) {
    Sleep before;
    bool ended = false;
    const bool done = wait_until(
        [&] {
            ended = has_ended(pid);
            const Sleep now = sleep_of(pid);
            // The default `before` fails, so at least two looks are needed. Counts of 40, 41, 41
            // succeed at the third: an equal call with a higher count means it woke in between.
            const bool still =
                in_epoll_wait(before) && in_epoll_wait(now) && now.switches == before.switches;
            before = now;
            return ended || still;
        },
        timeout);
    return done && !ended;
}

bool Process::running() {
    // May reap the child and store its status, hence not const.
    return !wait(0ms).has_value();
}

RunResult run(const std::vector<std::string> &argv, const std::string &input,
              const std::string &cwd, std::chrono::milliseconds timeout) {
    Process p({argv, cwd, true});
    if (!input.empty())
        p.write_stdin(input);
    // Gives the child end of file; a program that reads to the end would otherwise wait until the
    // timeout.
    p.close_stdin();
    RunResult r;
    auto st = p.wait(timeout);
    // After a timeout the child is still alive here: the output is what it has written so far, and
    // p's destructor kills it on return.
    r.status = st ? *st : -1;
    r.out = p.out();
    r.err = p.err();
    return r;
}

} // namespace testsup
