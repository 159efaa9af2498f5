// Headless Firefox driven over Marionette: each message is its length in decimal, a
// colon and a JSON text; a command is [0, id, name, params], its answer
// [1, id, error, result].
#include "firefox.h"

#include "json.h"
#include "net.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testsup;

namespace {

// Preferences of the fresh profile: Marionette on a port of the system's choice
// (written to MarionetteActivePort), and nothing that reaches out or asks.
constexpr char prefs[] = R"(user_pref("marionette.port", 0);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.proxy.type", 0);
user_pref("media.autoplay.default", 0);
)";

constexpr auto start_deadline = 30s;
// Counted anew in each read_message call, so a page that takes longer than this to load makes
// navigate fail.
constexpr auto reply_deadline = 30s;

// A non-empty FIREFOX is returned as it stands, without a test that it can be run; set but empty
// counts as unset. An empty result means nothing was found, which the constructor turns into
// error_.
std::string find_firefox() {
    if (const char *set = getenv("FIREFOX"); set != nullptr && *set != '\0')
        return set;
    for (const char *candidate : {"/usr/bin/firefox-esr", "/usr/local/bin/firefox-esr"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

// Reads one message within the deadline; "" when none came whole.
std::string read_message(int fd) {
    auto end = std::chrono::steady_clock::now() + reply_deadline;
    std::string got;
    // Full length of the message with its prefix, 0 while the colon is still to come: for 5:hello
    // the colon is at 1, want becomes 1 + 1 + 5 = 7, and the 5 bytes from index 2 are returned.
    // What follows them in this local buffer is dropped, so a command must wait for the answer to
    // the one before.
    size_t want = 0;
    char buf[65536];
    for (;;) {
        size_t colon = got.find(':');
        if (want == 0 && colon != std::string::npos) {
            want = colon + 1 + std::stoul(got.substr(0, colon));
        }
        if (want != 0 && got.size() >= want)
            return got.substr(got.find(':') + 1, want - got.find(':') - 1);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A negative timeout would make poll wait for ever, hence the test of the time left before
        // it.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return "";
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        got.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

Firefox::Firefox() {
    const std::string bin = find_firefox();
    if (bin.empty()) {
        error_ = "firefox-esr not found (install it, or set FIREFOX)";
        return;
    }
    // The temporary stream closes at the end of this statement, so the preferences are written out
    // before Firefox starts and reads them.
    std::ofstream(profile_ / "user.js") << prefs;
    Process::Options opts;
    opts.argv = {bin,         "--headless",    "--marionette", "--no-remote",
                 "--profile", profile_.path(), "about:blank"};
    opts.own_group = true;
    proc_ = std::make_unique<Process>(opts);
    const std::string port_file = profile_ / "MarionetteActivePort";
    auto end = std::chrono::steady_clock::now() + start_deadline;
    std::string port;
    // An empty file counts as not yet written; a browser that has exited ends the wait early.
    while ((port = read_file(port_file)).empty() && std::chrono::steady_clock::now() < end &&
           proc_->running())
        std::this_thread::sleep_for(100ms);
    if (port.empty() || (fd_ = connect_to(static_cast<uint16_t>(std::stoi(port)))) < 0) {
        error_ = "Marionette did not come up: " + proc_->err();
        return;
    }
    // Marionette greets unasked; left unread, the greeting would be taken for the answer to the
    // first command.
    if (read_message(fd_).find("\"marionetteProtocol\":3") == std::string::npos) {
        error_ = "no Marionette greeting";
        return;
    }
    if (command("WebDriver:NewSession", "{\"capabilities\":{}}").empty())
        error_ = "no session: " + error_;
}

// The session is ended while proc_ still exists; the members go afterwards in reverse order, proc_
// before profile_, so the directory outlasts the process object that uses it.
Firefox::~Firefox() {
    if (fd_ >= 0) {
        command("WebDriver:DeleteSession", "{}");
        close(fd_);
    }
}

std::string Firefox::command(const std::string &name, const std::string &params) {
    // error_ is left alone here, so the constructor's reason survives later calls.
    if (fd_ < 0)
        return "";
    const std::string body =
        "[0," + std::to_string(next_id_++) + "," + json_quote(name) + "," + params + "]";
    send_all(fd_, std::to_string(body.size()) + ":" + body);
    std::string answer = read_message(fd_);
    // [1,id,null,...] on success, [1,id,{"error":...},null] on a failure.
    const size_t error_at = answer.find(',', answer.find(',') + 1);
    if (answer.empty() || error_at == std::string::npos ||
        answer.compare(error_at + 1, 4, "null") != 0) {
        error_ = name + " failed: " + (answer.empty() ? "no answer" : answer.substr(0, 500));
        return "";
    }
    return answer;
}

bool Firefox::navigate(const std::string &url) {
    return !command("WebDriver:Navigate", "{\"url\":" + json_quote(url) + "}").empty();
}

// Quoting lets the script hold quotes and line breaks. A result that is not a string finds no
// match in json_string_of and comes back as "" with error_ untouched.
std::string Firefox::eval(const std::string &script) {
    return json_string_of(command("WebDriver:ExecuteScript",
                                  "{\"script\":" + json_quote(script) + ",\"args\":[]}"),
                          "value")
        .value_or("");
}
