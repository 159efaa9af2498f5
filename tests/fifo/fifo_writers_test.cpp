// End-to-end tests of chirper and murmur: each writer runs as a real process in a
// temporary folder that holds a FIFO made with mkfifo, and the test reads the FIFO.
#include "proc.h"
#include "tmpdir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::string_literals::operator""s;

namespace {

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

    // Reads until `n` bytes have come, the writer has gone, or `timeout` has passed;
    // returns what came.
    std::string read(size_t n, std::chrono::milliseconds timeout) {
        std::string got;
        auto end = Clock::now() + timeout;
        while (got.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[64];
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r == 0)
                break; // no writer has the pipe open any more
            if (r > 0)
                got.append(buf, static_cast<size_t>(r));
            else if (errno != EAGAIN && errno != EINTR)
                break;
        }
        return got;
    }

  private:
    testsup::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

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

TEST_P(FifoWriter, WritesMessagesByteForByteAboutOneSecondApart) {
    const Writer &w = GetParam();
    Fifo fifo(w.fifo);
    fifo.open_reader();
    testsup::Process p({{w.path}, fifo.dir()});

    EXPECT_EQ(fifo.read(w.first.size(), 3s), w.first);
    auto t0 = Clock::now();
    EXPECT_EQ(fifo.read(w.second.size(), 3s), w.second);
    auto gap = Clock::now() - t0;
    EXPECT_GT(gap, 700ms);
    EXPECT_LT(gap, 1800ms);

    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

TEST_P(FifoWriter, EndsBySigpipeSoonAfterItsReaderCloses) {
    const Writer &w = GetParam();
    Fifo fifo(w.fifo);
    fifo.open_reader();
    testsup::Process p({{w.path}, fifo.dir()});
    ASSERT_EQ(fifo.read(w.first.size(), 3s), w.first);

    fifo.close_reader();
    EXPECT_EQ(p.wait(2500ms), 128 + SIGPIPE);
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
        ASSERT_EQ(fifo.read(w.first.size(), 3s), w.first);
    }
    // The old read end has seen the writer go; a new reader waits for the next one.
    fifo.close_reader();
    fifo.open_reader();
    testsup::Process again({{w.path, "--count", "5", "other"}, fifo.dir()});
    EXPECT_EQ(fifo.read(w.first.size(), 3s), w.first);
}

INSTANTIATE_TEST_SUITE_P(Writers, FifoWriter, testing::Values(chirper, murmur),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Chirper, WaitsInItsOpenUntilAReaderArrives) {
    Fifo fifo(chirper.fifo);
    testsup::Process p({{chirper.path}, fifo.dir()});

    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(p.running());
    EXPECT_FALSE(holds_descriptor_on(p.pid(), fifo.path())) << "the open should not have returned";
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");

    fifo.open_reader();
    auto opened = Clock::now();
    EXPECT_EQ(fifo.read(chirper.first.size(), 3s), chirper.first);
    EXPECT_LT(Clock::now() - opened, 900ms);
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
        auto r = testsup::run({c.writer.path}, "", fifo.dir(), 3s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.want_err);
    }
}

} // namespace
