// Running a piece of test code in a forked child, so that a wrapper that ends the process ends
// only the child; the child's standard output and error are captured for the test to compare.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace clienttest {

using namespace std::chrono_literals;

struct ChildResult {
    int status = -1; // exit status, 128 + signal number, or -1 if it had to be killed
    std::string out, err;
};

// Runs `body` in a child; a body that returns ends the child with status 0.
ChildResult in_child(const std::function<void()> &body, std::chrono::milliseconds timeout = 5s);

} // namespace clienttest
