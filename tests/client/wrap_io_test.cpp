// The I/O wrappers over pipes and socket pairs: results, short counts, end of file, errors, and
// the line reader's shared read-ahead. Every Readline test leaves that process-wide read-ahead
// empty (its stream read to end of file), so that tests can run in one process in any order.
#include "pipe.h"
#include "proc.h"
#include "wrap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace clienttest;
using namespace std::chrono_literals;

// A pipe holding `bytes` followed by end of file.
struct Stream : Pipe {
    explicit Stream(const std::string &bytes) {
        put(bytes);
        close_write();
    }
};

// A write into a pipe without a reader must fail with EPIPE, not end the test process.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// One Readline call into a buffer of exactly `capacity` bytes followed by guard bytes. Checks that
// nothing beyond the capacity was touched, and that the stored bytes end in a NUL.
std::string read_line(int fd, size_t capacity, ssize_t *result = nullptr) {
    constexpr size_t guard = 8;
    std::vector<char> buf(capacity + guard, '#');
    ssize_t n = Readline(fd, buf.data(), capacity);
    if (result)
        *result = n;
    EXPECT_EQ(std::string(buf.begin() + static_cast<long>(capacity), buf.end()),
              std::string(guard, '#'))
        << "wrote past the capacity";
    if (n < 0)
        return std::string(buf.data(), capacity);
    EXPECT_LT(static_cast<size_t>(n), capacity);
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0') << "no NUL after the line";
    return std::string(buf.data(), static_cast<size_t>(n));
}

struct LineCase {
    const char *name;
    std::string stream; // all the bytes, then end of file
    size_t capacity;
    std::vector<std::string> calls; // what each successive call returns
};

const std::string long_line = std::string(150, 'L') + "\n"; // longer than one refill

const LineCase line_cases[] = {
    {"capacity_one_takes_nothing", "abc\n", 1, {"", ""}},
    {"full_line_fits", "abcdef\n", 8, {"abcdef\n", ""}},
    {"one_byte_too_long", "abcdefg\n", 8, {"abcdefg", "\n", ""}},
    {"long_line_in_pieces", "abcdefghij\n", 4, {"abc", "def", "ghi", "j\n", ""}},
    {"partial_line_at_eof", "ab\ncd", 16, {"ab\n", "cd", "", ""}},
    {"empty_lines", "\n\nx\n", 16, {"\n", "\n", "x\n", ""}},
    {"nul_is_data", std::string("a\0b\n", 4), 16, {std::string("a\0b\n", 4), ""}},
    {"line_across_refills", long_line + "tail\n", 200, {long_line, "tail\n", ""}},
    {"empty_stream", "", 16, {""}},
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadlineCases : public testing::TestWithParam<LineCase> {};

TEST_P(ReadlineCases, ReturnsLinesInTurn) {
    const LineCase &c = GetParam();
    Stream s(c.stream);
    for (size_t i = 0; i < c.calls.size(); i++) {
        ssize_t n;
        EXPECT_EQ(read_line(s.r, c.capacity, &n), c.calls[i]) << "call " << i;
        EXPECT_EQ(n, static_cast<ssize_t>(c.calls[i].size())) << "call " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Wrap, ReadlineCases, testing::ValuesIn(line_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Several lines that one read brought in are handed out without reading again: the calls after
// the first name no open descriptor at all, and only the refill once the read-ahead is empty
// fails.
TEST(Readline, ServesOneSegmentFromReadAhead) {
    Pipe p;
    p.put("a\nbb\nccc\n");
    EXPECT_EQ(read_line(p.r, 16), "a\n");
    EXPECT_EQ(read_line(-1, 16), "bb\n");
    EXPECT_EQ(read_line(-1, 16), "ccc\n");
    ssize_t n;
    read_line(-1, 16, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EBADF);
    // The failed refill left the read-ahead empty: the next call reads its descriptor anew.
    p.put("d\n");
    p.close_write();
    EXPECT_EQ(read_line(p.r, 16), "d\n");
    EXPECT_EQ(read_line(p.r, 16), "");
}

// The read-ahead belongs to no descriptor: bytes read from one go to a call on another.
TEST(Readline, ReadAheadLeaksIntoAnotherDescriptor) {
    Stream first("one\ntwo\n"), second("three\n");
    EXPECT_EQ(read_line(first.r, 16), "one\n");
    EXPECT_EQ(read_line(second.r, 16), "two\n");
    EXPECT_EQ(read_line(second.r, 16), "three\n");
    EXPECT_EQ(read_line(second.r, 16), "");
    EXPECT_EQ(read_line(first.r, 16), "");
}

// A read error in the middle of a line: -1, the bytes so far in the buffer without a NUL, and
// those bytes gone from the read-ahead.
TEST(Readline, ErrorMidLineKeepsBytesWithoutNul) {
    Pipe p;
    ASSERT_EQ(fcntl(p.r, F_SETFL, O_NONBLOCK), 0);
    p.put("ab");
    ssize_t n;
    std::string buf = read_line(p.r, 8, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(buf, "ab######");
    p.put("c\n");
    p.close_write();
    EXPECT_EQ(read_line(p.r, 8), "c\n");
    EXPECT_EQ(read_line(p.r, 8), "");
}

TEST(Readline, CapacityZeroStoresNothing) {
    char c = '#';
    EXPECT_EQ(Readline(-1, &c, 0), 0);
    EXPECT_EQ(c, '#');
}

// A writer that sends its pieces one at a time, each once the reader has taken the one before,
// so that the reader sees one short read per piece, and then ends the stream.
class PiecesWriter {
  public:
    explicit PiecesWriter(std::vector<std::string> pieces) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
            throw std::runtime_error("socketpair failed");
        thread_ = std::thread([this, pieces = std::move(pieces)] {
            for (size_t i = 0; i < pieces.size(); i++) {
                if (i > 0)
                    wait_until_taken();
                const std::string &p = pieces[i];
                if (write(fds_[1], p.data(), p.size()) != static_cast<ssize_t>(p.size()))
                    break;
            }
            shutdown(fds_[1], SHUT_WR);
        });
    }
    ~PiecesWriter() {
        thread_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    PiecesWriter(const PiecesWriter &) = delete;
    PiecesWriter &operator=(const PiecesWriter &) = delete;
    int fd() const { return fds_[0]; }

  private:
    // Waits until the reader's side holds nothing unread (30 s at most, for a reader that
    // has stopped).
    void wait_until_taken() const {
        testsup::wait_until([&] {
            int unread = 0;
            return ioctl(fds_[0], FIONREAD, &unread) != 0 || unread == 0;
        });
    }

    int fds_[2];
    std::thread thread_;
};

struct ReadnCase {
    const char *name;
    std::vector<std::string> pieces;
    size_t count;
    std::string expected;
};

const ReadnCase readn_cases[] = {
    {"gathers_short_reads", {"ab", "cd", "ef"}, 6, "abcdef"},
    {"stops_at_count", {"abc", "def"}, 4, "abcd"},
    {"short_stream", {"ab", "c"}, 10, "abc"},
    {"nothing_before_eof", {}, 4, ""},
};

void PrintTo(const ReadnCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadnCases : public testing::TestWithParam<ReadnCase> {};

TEST_P(ReadnCases, ReadsUpToCountOrEof) {
    const ReadnCase &c = GetParam();
    PiecesWriter w(c.pieces);
    std::string buf(c.count, '#');
    ASSERT_EQ(Readn(w.fd(), buf.data(), c.count), static_cast<ssize_t>(c.expected.size()));
    EXPECT_EQ(buf.substr(0, c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Wrap, ReadnCases, testing::ValuesIn(readn_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A count of 0 makes no system call: on a descriptor that is not open, any call would fail.
TEST(ReadnWriten, CountZeroMakesNoCall) {
    char c = '#';
    EXPECT_EQ(Readn(-1, &c, 0), 0);
    EXPECT_EQ(Writen(-1, &c, 0), 0);
}

TEST(ReadnWriten, WritenDeliversEverything) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string got(data.size(), '#');
    ssize_t got_n = 0;
    std::thread reader([&] { got_n = Readn(fds[1], got.data(), got.size()); });
    EXPECT_EQ(Writen(fds[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    reader.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(got_n, static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(got == data);
}

// Read and Write hand back one call's result as it came: a short count, then end of file.
TEST(ReadWrite, ShortCountAndEof) {
    Pipe p;
    EXPECT_EQ(Write(p.w, "abc", 3), 3);
    char buf[10];
    EXPECT_EQ(Read(p.r, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    p.close_write();
    EXPECT_EQ(Read(p.r, buf, sizeof buf), 0);
}

// Failures come back as -1 with the failing call's error number; nothing ends the process.
TEST(IoWrappers, FailuresReturnMinusOneWithErrno) {
    ASSERT_TRUE(sigpipe_ignored);
    Pipe no_reader;
    no_reader.close_read();
    char buf[4] = {};
    struct Case {
        const char *name;
        std::function<ssize_t()> call;
        int error;
    } cases[] = {
        {"Read", [&] { return Read(-1, buf, sizeof buf); }, EBADF},
        {"Write", [&] { return Write(-1, buf, sizeof buf); }, EBADF},
        {"Readn", [&] { return Readn(-1, buf, sizeof buf); }, EBADF},
        {"Writen", [&] { return Writen(-1, buf, sizeof buf); }, EBADF},
        {"Write to a pipe without reader", [&] { return Write(no_reader.w, buf, 1); }, EPIPE},
        {"Writen to a pipe without reader", [&] { return Writen(no_reader.w, buf, 1); }, EPIPE},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
}

} // namespace
