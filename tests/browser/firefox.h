// Headless Firefox for the browser tests, driven over its Marionette protocol: a
// fresh profile, a page loaded, and what a script on it returns.
#pragma once

#include "proc.h"
#include "tmpdir.h"

#include <memory>
#include <string>

class Firefox {
  public:
    // Starts firefox-esr (found on PATH, or named by FIREFOX) headless with a fresh
    // profile and opens a session on it; error() says why when that failed.
    Firefox();
    ~Firefox();
    Firefox(const Firefox &) = delete;
    Firefox &operator=(const Firefox &) = delete;

    const std::string &error() const { return error_; }
    // Loads `url` and waits for its load event; false (with error()) on a failure.
    bool navigate(const std::string &url);
    // The text that `script` (a function body that returns a string) returns on the
    // page, or "" with error() set.
    std::string eval(const std::string &script);

  private:
    // Sends one command and returns the JSON text of its answer.
    std::string command(const std::string &name, const std::string &params);

    testsup::TempDir profile_;
    std::unique_ptr<testsup::Process> proc_;
    int fd_ = -1;
    int next_id_ = 1;
    std::string error_;
};
