// The fixture of the request handling's unit tests: a fresh served folder as the
// working directory, a bufferevent pair standing for a connection, a driven clock
// counted from its start, and the exact bytes of the answers and listing rows that the
// tests expect.
#pragma once

#include "clock.h"
#include "courier.h"
#include "tmpdir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

inline constexpr char plain[] = "text/plain; charset=utf-8";
inline constexpr char html[] = "text/html; charset=utf-8";

// 14:07 on 5 March 2015, UTC, and the listing's text for it.
inline time_t fixed_time() {
    struct tm tm = {};
    tm.tm_year = 2015 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    return timegm(&tm);
}
inline constexpr char fixed_time_text[] = "  05  Mar   2015  14:07";

// Sets the modification time of `path` itself (a link is not followed).
inline void set_mtime(const std::string &path) {
    timespec ts[2] = {{fixed_time(), 0}, {fixed_time(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline long lstat_size(const std::string &path) {
    struct stat sb;
    EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
    return static_cast<long>(sb.st_size);
}

// Removes and returns everything in `buf`; file segments are read out as well.
inline std::string drain(evbuffer *buf) {
    std::string s(evbuffer_get_length(buf), '\0');
    if (!s.empty()) {
        EXPECT_EQ(evbuffer_remove(buf, s.data(), s.size()), static_cast<int>(s.size()));
    }
    return s;
}

// The latest second in the modification and change times of the working directory
// and of everything under it, links' targets included.
inline time_t latest_time_here() {
    time_t latest = 0;
    auto take = [&](const struct stat &sb) {
        latest = std::max({latest, sb.st_mtim.tv_sec, sb.st_ctim.tv_sec});
    };
    struct stat sb;
    if (stat(".", &sb) == 0)
        take(sb);
    for (const auto &entry : fs::recursive_directory_iterator(".")) {
        const char *path = entry.path().c_str();
        if (lstat(path, &sb) == 0)
            take(sb);
        if (stat(path, &sb) == 0)
            take(sb);
    }
    return latest;
}

// A driven clock (clock.h) read in milliseconds from its start: the whole second it
// starts at, or `past_ms` milliseconds past it.
class TestClock : public DrivenClock {
  public:
    explicit TestClock(int64_t past_ms = 0) : start_(monotonic() + past_ms * 1'000'000) {
        advance(past_ms * 1'000'000);
    }
    // Moves the clock on to `ms` milliseconds after its start, which must not lie
    // behind it.
    void at(int64_t ms) {
        const int64_t ns = start_ + ms * 1'000'000 - monotonic();
        ASSERT_GE(ns, 0) << "the clock would go back to " << ms << " ms";
        advance(ns);
    }
    int64_t ms() const { return (monotonic() - start_) / 1'000'000; }

  private:
    const int64_t start_;
};

// Moves `clock` on until the times of everything in the working directory lie just as
// far back as the server asks before it keeps what it read, by the same wall clock:
// settled_seconds whole seconds before the clock's second.
inline void let_times_settle(DrivenClock &clock) {
    clock.advance_wall_to(latest_time_here() + settled_seconds + 1);
}

// The cases of the settle, by how far the last change of a file or folder lies
// behind the clock's second: what is read of it is kept only from settled_seconds + 1
// on, since one changed within settled_seconds could change again with times that
// show nothing.
struct SettleRow {
    const char *what;
    time_t back; // seconds from the last change to the clock's second
    bool kept;
};
inline constexpr SettleRow settle_rows[] = {
    {"changed a second ago", 1, false},
    {"changed settled_seconds ago", settled_seconds, false},
    {"changed a second before that", settled_seconds + 1, true},
};

// Moves `clock` on until its wall clock's second lies `back` seconds after the last
// change of `path` (its modification or change time, whichever is later).
inline void settle_by(DrivenClock &clock, const std::string &path, time_t back) {
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    const time_t changed = std::max(sb.st_mtim.tv_sec, sb.st_ctim.tv_sec);
    clock.advance_wall_to(changed + back);
    ASSERT_EQ(wall_seconds(), changed + back) << "the clock has passed the case";
}

inline bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

inline int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

inline bool running_as_root() {
    return geteuid() == 0;
}

// The failures of the running test so far.
inline int failure_count() {
    const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); i++)
        n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

// Runs `checks` as an ordinary user, since permissions do not bind root: as root, in a
// child process that has become nobody, with `top` (the fixture's top folder, made
// private by mkdtemp) opened to it. A failure in the child fails the test.
inline void as_ordinary_user(const std::string &top, const std::function<void()> &checks) {
    if (!running_as_root()) {
        checks();
        return;
    }
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        const int before = failure_count();
        checks();
        fflush(stdout);
        _exit(failure_count() > before ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the checks failed as nobody (wait status " << status << ")";
}

// One side of a bufferevent pair stands for the connection; its partner is the client,
// which receives whatever the operations queue.
class Conn {
  public:
    Conn() {
        base_ = event_base_new();
        if (base_ == nullptr || bufferevent_pair_new(base_, 0, pair_) != 0)
            throw std::runtime_error("no bufferevent pair");
        bufferevent_enable(pair_[0], EV_READ | EV_WRITE);
        bufferevent_enable(pair_[1], EV_READ | EV_WRITE);
    }
    ~Conn() {
        bufferevent_free(pair_[0]);
        bufferevent_free(pair_[1]);
        // What listings keep for later ones lives on this loop, as at the server's exit.
        listings_free();
        event_base_free(base_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bufferevent *bev() const { return pair_[0]; }
    // Everything the client has received so far, once the loop has run.
    std::string take() {
        for (int i = 0; i < 5; i++)
            event_base_loop(base_, EVLOOP_NONBLOCK);
        EXPECT_EQ(evbuffer_get_length(bufferevent_get_output(pair_[0])), 0u) << "not delivered";
        return drain(bufferevent_get_input(pair_[1]));
    }

    // The client sends `bytes`; returns what it receives.
    std::string exchange(const std::string &bytes) {
        bufferevent_write(pair_[1], bytes.data(), bytes.size());
        return take();
    }

  private:
    event_base *base_ = nullptr;
    bufferevent *pair_[2] = {};
};

inline std::string head(int code, const std::string &text, const std::string &type, long len) {
    return "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\nContent-Type:" + type +
           "\r\nContent-Length:" + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}
// The header block with `lines` (each "Name: value\r\n") before its Connection line.
inline std::string head_with(int code, const std::string &text, const std::string &type, long len,
                             const std::string &lines) {
    std::string h = head(code, text, type, len);
    return h.insert(h.find("Connection: close"), lines);
}
inline std::string ok(const std::string &type, const std::string &body) {
    return head(200, "OK", type, static_cast<long>(body.size())) + body;
}

// The listing page with its title and heading text (already escaped) and its rows.
inline std::string page(const std::string &title, const std::string &rows) {
    return "<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>当前目录：" + title + "</h1><table>" + rows +
           "</table></body></html>";
}
inline std::string file_row(const std::string &href, const std::string &text, long size) {
    return "<tr><td><a href=\"" + href + "\">" + text + "</a></td><td>" + fixed_time_text +
           "</td><td>" + std::to_string(size) + "</td></tr>\n";
}
inline std::string dir_row(const std::string &href, const std::string &text, long size) {
    return file_row(href + "/", text + "/", size);
}
inline std::string short_row(const std::string &href, const std::string &text) {
    return "<tr><td><a href=\"" + href + "\">" + text + "</a></td></tr>\n";
}
inline std::string listing_answer(const std::string &body) {
    return ok(html, body);
}

// A byte pattern that shows a piece lost or repeated.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Each test serves the folder `site` of a fresh temporary folder: it is the working
// directory for the test, and the listing's ".." is the temporary folder itself.
class SiteTest : public testing::Test {
  public:
    void SetUp() override {
        alarm(30); // a blocking open or a loop that never ends fails the test
        setenv("TZ", "UTC", 1);
        tzset();
        site_ = root_.mkdir("site");
        old_cwd_ = fs::current_path();
        fs::current_path(site_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        alarm(0);
    }

    std::string write(const std::string &rel, const std::string &bytes) {
        return root_.write("site/" + rel, bytes);
    }
    // The whole answer that send_dir gives for `dirname`, header included.
    std::string dir_answer(const std::string &dirname) {
        Conn c;
        EXPECT_EQ(send_dir(c.bev(), dirname.c_str()), 0);
        return c.take();
    }

    testsup::TempDir root_;
    std::string site_;
    fs::path old_cwd_;
};
