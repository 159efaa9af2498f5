// Headless Chromium for the browser tests: found on PATH or named by CHROMIUM, run a
// few at a time with fresh profiles, each killed with its helpers at its deadline.
#include "chromium.h"

#include "proc.h"
#include "tmpdir.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace testsup;

namespace {

// How many browsers load pages side by side, and how long one may take.
constexpr size_t browsers_at_once = 3;
constexpr auto page_deadline = 30s;

// The browser named by CHROMIUM, else the first chromium on PATH; empty if none.
std::string find_chromium() {
    if (const char *set = getenv("CHROMIUM"); set != nullptr && *set != '\0')
        return set;
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = dirs.substr(at, end - at) + "/chromium";
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

} // namespace

// The end of a browser's standard error, where its reason for failing is.
std::string tail(const std::string &s) {
    return s.size() > 2000 ? "..." + s.substr(s.size() - 2000) : s;
}

std::vector<std::string> chromium_command(const std::string &profile) {
    const std::string bin = find_chromium();
    if (bin.empty()) {
        ADD_FAILURE() << "chromium not found on PATH (or set CHROMIUM)";
        return {};
    }
    std::vector<std::string> argv{bin,
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-quic",
                                  "--user-data-dir=" + profile};
    // The sandbox cannot start as root; any other user keeps it.
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    return argv;
}

// Runs one headless browser per job (its own arguments after the common ones), a few
// at a time, each with a fresh profile, each killed with its helpers at its deadline.
std::vector<BrowserRun> run_browsers(const std::vector<std::vector<std::string>> &jobs) {
    std::vector<BrowserRun> runs(jobs.size());
    for (size_t first = 0; first < jobs.size(); first += browsers_at_once) {
        size_t last = std::min(jobs.size(), first + browsers_at_once);
        std::vector<std::unique_ptr<TempDir>> profiles;
        std::vector<std::unique_ptr<Process>> browsers;
        for (size_t i = first; i < last; i++) {
            profiles.push_back(std::make_unique<TempDir>());
            std::vector<std::string> argv = chromium_command(profiles.back()->path());
            if (argv.empty())
                return runs;
            argv.insert(argv.end(), jobs[i].begin(), jobs[i].end());
            Process::Options opts;
            opts.argv = argv;
            opts.own_group = true;
            browsers.push_back(std::make_unique<Process>(opts));
        }
        auto end = std::chrono::steady_clock::now() + page_deadline;
        for (size_t i = first; i < last; i++) {
            Process &p = *browsers[i - first];
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            auto st = p.wait(std::max(left, 0ms));
            runs[i] = {st ? *st : -1, p.out(), p.err()};
        }
    }
    return runs;
}

// The rendered DOM of each URL, or "" (with a failure) for a run that went wrong.
std::vector<std::string> dump_doms(const std::vector<std::string> &urls) {
    std::vector<std::vector<std::string>> jobs;
    for (const auto &u : urls)
        jobs.push_back({"--dump-dom", u});
    std::vector<BrowserRun> runs = run_browsers(jobs);
    std::vector<std::string> doms;
    for (size_t i = 0; i < urls.size(); i++) {
        EXPECT_EQ(runs[i].status, 0) << urls[i] << ":\n" << tail(runs[i].err);
        doms.push_back(runs[i].status == 0 ? runs[i].out : "");
    }
    return doms;
}
