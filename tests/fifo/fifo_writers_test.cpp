// End-to-end tests of chirper and murmur: each writer runs as a real process in a
// temporary folder that holds a FIFO made with mkfifo, and the test reads the FIFO. The
// times of the writers' rule are read as the pipe shows them: a message is written after
// the last look that found the pipe empty, and before the look that finds it; what the
// writer does meanwhile (its open, its sleep) is read off /proc.
#include "proc.h"
#include "tmpdir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::string_literals::operator""s;

namespace {

// How long a test waits for a message or an end at most: only a hang takes so long.
constexpr auto ceiling = 30s;

// A FIFO in a fresh temporary folder, and the read end this test holds on it.
class Fifo {
  public:
    explicit Fifo(const std::string &name) : path_(dir_ / name) {
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
    }
    ~Fifo() { close_reader(); }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const std::string &dir() const { return dir_.path(); }
    const std::string &path() const { return path_; }

    // Non-blocking, so the open never waits for a writer; close-on-exec, so no
    // child inherits a read end and keeps the pipe alive.
    void open_reader() {
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("open of the read end failed");
    }
    void close_reader() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Reads until `n` bytes have come, the writer has gone, or the ceiling has passed;
    // returns what came. `empty_at`, if given, is set to the moment before the last
    // look that found the pipe empty: the first of the bytes was written after it.
    std::string read(size_t n, Clock::time_point *empty_at = nullptr) {
        std::string got;
        const auto end = Clock::now() + ceiling;
        while (got.size() < n) {
            const auto before = Clock::now();
            if (before >= end)
                break;
            if (!holds_bytes()) {
                if (got.empty() && empty_at != nullptr)
                    *empty_at = before;
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && !(p.revents & POLLIN))
                    break; // no writer has the pipe open any more
                continue;
            }
            char buf[64];
            const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        return got;
    }
    // Whether bytes wait in the pipe.
    bool holds_bytes() const {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
    }

  private:
    testsup::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

// Whether the system call `call` is an open.
bool opening(long call) {
    return call == SYS_openat || call == SYS_open;
}

// True when process `pid` holds a descriptor on the file at `path`.
bool holds_descriptor_on(pid_t pid, const std::string &path) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0)
        return false;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        struct stat st;
        std::string link = fds + "/" + e->d_name;
        if (e->d_name[0] != '.' && stat(link.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino)
            found = true;
    }
    closedir(d);
    return found;
}

struct Writer {
    const char *name;
    const char *path;
    const char *fifo;
    std::string first, second; // the first two messages, zero bytes included
};

const Writer chirper{"chirper", CHIRPER_PATH, "myfifo", "hello,world-0\n\0"s, "hello,world-1\n\0"s};
const Writer murmur{"murmur", MURMUR_PATH, "testfifo", "hello libevent\0"s, "hello libevent\0"s};

void PrintTo(const Writer &w, std::ostream *os) {
    *os << w.name;
}

class FifoWriter : public testing::TestWithParam<Writer> {};

// The second message is written a second after the first at least: from the last look
// that found the pipe empty before the first (or the writer's start) to the look that
// finds the second, however late the test looks.
TEST_P(FifoWriter, WritesMessagesByteForByteAboutOneSecondApart) {
    const Writer &w = GetParam();
    Fifo fifo(w.fifo);
    fifo.open_reader();
    auto before_first = Clock::now();
    testsup::Process p({{w.path}, fifo.dir()});

    EXPECT_EQ(fifo.read(w.first.size(), &before_first), w.first);
    EXPECT_EQ(fifo.read(w.second.size()), w.second);
    EXPECT_GE(Clock::now() - before_first, 1s);

    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

TEST_P(FifoWriter, EndsBySigpipeSoonAfterItsReaderCloses) {
    const Writer &w = GetParam();
    Fifo fifo(w.fifo);
    fifo.open_reader();
    testsup::Process p({{w.path}, fifo.dir()});
    ASSERT_EQ(fifo.read(w.first.size()), w.first);

    fifo.close_reader();
    EXPECT_EQ(p.wait(ceiling), 128 + SIGPIPE);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

// Nothing is carried from one run to the next, and arguments change nothing.
TEST_P(FifoWriter, EachRunStartsAfreshWhateverItsArguments) {
    const Writer &w = GetParam();
    Fifo fifo(w.fifo);
    fifo.open_reader();
    {
        testsup::Process first({{w.path}, fifo.dir()});
        ASSERT_EQ(fifo.read(w.first.size()), w.first);
    }
    // The old read end has seen the writer go; a new reader waits for the next one.
    fifo.close_reader();
    fifo.open_reader();
    testsup::Process again({{w.path, "--count", "5", "other"}, fifo.dir()});
    EXPECT_EQ(fifo.read(w.first.size()), w.first);
}

INSTANTIATE_TEST_SUITE_P(Writers, FifoWriter, testing::Values(chirper, murmur),
                         [](const auto &info) { return std::string(info.param.name); });

// chirper sleeps in its open, a wait that no open of a regular file makes (that of a
// FIFO can be interrupted), until a reader comes. Its first message then comes at
// once: once the reader's open has woken it, it sleeps nowhere but in the rest of its
// open (for the pipe's lock) before the message is written, not in its sleep nor in a
// wait of its loop, so whenever it is seen asleep in another call the message is there.
TEST(Chirper, WaitsInItsOpenUntilAReaderArrives) {
    Fifo fifo(chirper.fifo);
    testsup::Process p({{chirper.path}, fifo.dir()});

    ASSERT_TRUE(testsup::wait_until([&] {
        return opening(testsup::sleeping_call(p.pid())) && testsup::process_state(p.pid()) == 'S';
    })) << "chirper does not wait in an open";
    ASSERT_TRUE(p.running());
    EXPECT_FALSE(holds_descriptor_on(p.pid(), fifo.path())) << "the open should not have returned";
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");

    fifo.open_reader();
    bool slept = false;
    EXPECT_TRUE(testsup::wait_until([&] {
        const long call = testsup::sleeping_call(p.pid());
        const bool there = fifo.holds_bytes();
        slept = slept || (call >= 0 && !opening(call) && !there);
        return there;
    }));
    EXPECT_FALSE(slept) << "chirper slept before its first message";
    EXPECT_EQ(fifo.read(chirper.first.size()), chirper.first);
}

// Each open that must fail, with its one line on standard error and status 1. The
// folder holds the other program's FIFO, so a writer that opened the wrong path
// would fail differently (murmur) or wait (chirper).
TEST(FifoWriters, ReportAFailedOpenAndExitWithStatusOne) {
    struct Case {
        const Writer &writer;
        const char *present; // FIFO made in the folder beforehand
        std::string want_err;
    };
    const Case cases[] = {
        {chirper, "testfifo", "open error: "s + strerror(ENOENT) + "\n"},
        {murmur, "myfifo", "open err: "s + strerror(ENOENT) + "\n"},
        {murmur, "testfifo", "open err: "s + strerror(ENXIO) + "\n"}, // nobody reads it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.writer.name) + " with only " + c.present);
        Fifo fifo(c.present);
        auto r = testsup::run({c.writer.path}, "", fifo.dir(), ceiling);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.want_err);
    }
}

} // namespace
