// Headless Chromium for the browser tests: runs of the browser on pages of a server
// under test, with what each printed and how it ended.
#pragma once

#include <string>
#include <vector>

struct BrowserRun {
    int status = -1; // as Process::wait; -1 when it was killed at its deadline
    std::string out, err;
};

// The browser and the arguments that every headless run starts with, on the fresh
// profile folder `profile`; empty, with a failure of the test, when no browser can
// be found (on PATH, or named by CHROMIUM).
std::vector<std::string> chromium_command(const std::string &profile);

// Runs one headless browser per job (its own arguments after the common ones), a few
// at a time, each with a fresh profile, each killed with its helpers at its deadline.
// Fails the test when no browser can be found (on PATH, or named by CHROMIUM).
std::vector<BrowserRun> run_browsers(const std::vector<std::vector<std::string>> &jobs);

// The rendered DOM of each URL, or "" (with a failure) for a run that went wrong.
std::vector<std::string> dump_doms(const std::vector<std::string> &urls);

// The end of a browser's standard error, where its reason for failing is.
std::string tail(const std::string &s);
