// Forked children for tests of code that ends the process.
#include "child.h"

#include "proc.h"
#include "tmpdir.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace clienttest {

ChildResult in_child(const std::function<void()> &body, std::chrono::milliseconds timeout) {
    testsup::TempDir dir;
    const std::string out_path = dir / "stdout", err_path = dir / "stderr";

    // Whatever the test process has buffered must not be written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(126);
        body();
        fflush(nullptr);
        _exit(0);
    }

    ChildResult r;
    if (auto st = testsup::wait_child(pid, timeout)) {
        r.status = *st;
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    r.out = testsup::read_file(out_path);
    r.err = testsup::read_file(err_path);
    return r;
}

} // namespace clienttest
