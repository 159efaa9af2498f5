// Headless Chromium driven over its DevTools protocol on a socket that the browser
// takes as its descriptors 3 and 4 (--remote-debugging-pipe): each message is a JSON
// text ended by a NUL byte; a command is {"id", "sessionId" (in a page), "method",
// "params"}, its answer starts with the same id, and events come in between.
#include "devtools.h"

#include "chromium.h"
#include "json.h"
#include "net.h"
#include "proc.h"
#include "tmpdir.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsup;
using Clock = std::chrono::steady_clock;

namespace {

// How long a page may take to be ready, and the browser to end once asked.
constexpr auto page_deadline = 30s;
constexpr auto close_deadline = 30s;

// Waits for `ready` in the page and then gives its DOM: the promise is settled by the
// first look that finds it true, at once or after a change of the DOM. In the blank
// document that a new tab shows first there is nothing to find, and the navigation
// to the page ends the wait with an error.
std::string when_ready(const std::string &ready) {
    return "new Promise(done => {\n"
           "  const look = () => {\n"
           "    if (document.documentElement && (" +
           ready +
           ")) {\n"
           "      watch.disconnect();\n"
           "      done(document.documentElement.outerHTML);\n"
           "    }\n"
           "  };\n"
           "  const watch = new MutationObserver(look);\n"
           "  watch.observe(document, {subtree: true, childList: true, characterData: true, "
           "attributes: true});\n"
           "  look();\n"
           "})";
}

// One browser on a fresh profile, and the test's end of its protocol socket.
class Browser {
  public:
    Browser() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            ADD_FAILURE() << "socketpair: " << strerror(errno);
            return;
        }
        fd_ = ends[0];
        std::vector<std::string> browser = chromium_command(profile_.path());
        // The browser's end crosses exec at 10 or above, clear of 3 and 4; the shell
        // puts it on both and closes that copy before it becomes the browser.
        const int theirs = fcntl(ends[1], F_DUPFD, 10);
        close(ends[1]);
        if (browser.empty() || theirs < 0) {
            if (theirs >= 0)
                close(theirs);
            return;
        }
        const std::string n = std::to_string(theirs);
        Process::Options opts;
        opts.argv = {"/bin/bash", "-c",
                     "exec \"$0\" \"$@\" 3<&" + n + " 4>&" + n + " " + n + "<&-"};
        opts.argv.insert(opts.argv.end(), browser.begin(), browser.end());
        opts.argv.push_back("--remote-debugging-pipe");
        opts.own_group = true;
        proc_ = std::make_unique<Process>(opts);
        close(theirs);
    }

    ~Browser() {
        if (fd_ >= 0)
            close(fd_);
    }

    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    bool started() const { return proc_ != nullptr; }
    Process &process() { return *proc_; }

    // Sends one command, in the page's session when `session` is set, and returns its
    // answer's text; "" when none came by `end` (or the browser went away).
    std::string call(const std::string &method, const std::string &params,
                     const std::string &session, Clock::time_point end) {
        const std::string id = "{\"id\":" + std::to_string(next_id_++);
        std::string command = id;
        if (!session.empty())
            command += ",\"sessionId\":" + json_quote(session);
        command += ",\"method\":" + json_quote(method) + ",\"params\":" + params + "}";
        send_all(fd_, command + '\0');
        for (std::string m; !(m = next_message(end)).empty();)
            if (m.compare(0, id.size() + 1, id + ",") == 0)
                return m;
        return "";
    }

  private:
    // The next whole message, or "" at `end` or at the end of the stream.
    std::string next_message(Clock::time_point end) {
        size_t nul;
        while ((nul = pending_.find('\0')) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            pending_.append(buf, static_cast<size_t>(n));
        }
        std::string m = pending_.substr(0, nul);
        pending_.erase(0, nul + 1);
        return m;
    }

    TempDir profile_;
    std::unique_ptr<Process> proc_;
    int fd_ = -1;
    int next_id_ = 1;
    std::string pending_;
};

// The part of an answer worth printing.
std::string shown(const std::string &answer) {
    return answer.empty() ? "no answer" : answer.substr(0, 500);
}

} // namespace

std::string dom_once(const std::string &url, const std::string &ready) {
    Browser browser;
    if (!browser.started())
        return "";
    const auto end = Clock::now() + page_deadline;
    const std::string target =
        browser.call("Target.createTarget", "{\"url\":" + json_quote(url) + "}", "", end);
    const auto target_id = json_string_of(target, "targetId");
    const std::string attached =
        target_id ? browser.call("Target.attachToTarget",
                                 "{\"targetId\":" + json_quote(*target_id) + ",\"flatten\":true}",
                                 "", end)
                  : "";
    const auto session = json_string_of(attached, "sessionId");
    if (!session) {
        ADD_FAILURE() << "no page of " << url << ": " << shown(target) << " " << shown(attached)
                      << "\n"
                      << tail(browser.process().err());
        return "";
    }
    const std::string wait = "{\"expression\":" + json_quote(when_ready(ready)) +
                             ",\"returnByValue\":true,\"awaitPromise\":true}";
    std::string answer;
    // The wait in the blank document, or in the page's when it navigated, ends with an
    // error naming the context or the navigation: it is made again in the next one.
    do
        answer = browser.call("Runtime.evaluate", wait, *session, end);
    while (answer.find("\"error\":") != std::string::npos &&
           (answer.find("context") != std::string::npos ||
            answer.find("navigated") != std::string::npos) &&
           Clock::now() < end);
    std::optional<std::string> dom;
    if (answer.find("\"exceptionDetails\":") == std::string::npos)
        dom = json_string_of(answer, "value");
    if (!dom) {
        if (answer.empty())
            ADD_FAILURE() << url << " was not ready within 30 s: " << ready << "\n"
                          << tail(browser.process().err());
        else
            ADD_FAILURE() << "the wait for " << ready << " on " << url
                          << " failed: " << shown(answer);
        // What the page had come to, so that the test's own checks say what is missing.
        dom = json_string_of(
            browser.call("Runtime.evaluate",
                         "{\"expression\":\"document.documentElement ? "
                         "document.documentElement.outerHTML : ''\",\"returnByValue\":true}",
                         *session, Clock::now() + page_deadline),
            "value");
    }
    browser.call("Browser.close", "{}", "", Clock::now() + close_deadline);
    EXPECT_EQ(browser.process().wait(close_deadline), std::optional<int>(0))
        << tail(browser.process().err());
    return dom.value_or("");
}
