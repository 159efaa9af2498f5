// Unit tests of the courier module: the content-type table, percent decoding and
// encoding, the header block, resolution of request paths to answers, file bodies,
// the 404 answer, the listing page and the connection callbacks. Connections are
// bufferevent pairs (or, for the closing sequence, a socket pair) on a private event
// base; each test serves a fresh fixture folder that is its working directory.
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
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char plain[] = "text/plain; charset=utf-8";
constexpr char html[] = "text/html; charset=utf-8";

// 14:07 on 5 March 2015, UTC, and the listing's text for it.
time_t fixed_time() {
    struct tm tm = {};
    tm.tm_year = 2015 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    return timegm(&tm);
}
constexpr char fixed_time_text[] = "  05  Mar   2015  14:07";

// Sets the modification time of `path` itself (a link is not followed).
void set_mtime(const std::string &path) {
    timespec ts[2] = {{fixed_time(), 0}, {fixed_time(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

long lstat_size(const std::string &path) {
    struct stat sb;
    EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
    return static_cast<long>(sb.st_size);
}

// Removes and returns everything in `buf`; file segments are read out as well.
std::string drain(evbuffer *buf) {
    std::string s(evbuffer_get_length(buf), '\0');
    if (!s.empty()) {
        EXPECT_EQ(evbuffer_remove(buf, s.data(), s.size()), static_cast<int>(s.size()));
    }
    return s;
}

bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

bool running_as_root() {
    return geteuid() == 0;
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

    // Registers the connection callbacks as the listener does.
    void serve() { bufferevent_setcb(pair_[0], conn_readcb, nullptr, conn_eventcb, nullptr); }
    // The client sends `bytes`; returns what it receives.
    std::string exchange(const std::string &bytes) {
        bufferevent_write(pair_[1], bytes.data(), bytes.size());
        return take();
    }

  private:
    event_base *base_ = nullptr;
    bufferevent *pair_[2] = {};
};

std::string head(int code, const std::string &text, const std::string &type, long len) {
    return "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\nContent-Type:" + type +
           "\r\nContent-Length:" + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}
std::string ok(const std::string &type, const std::string &body) {
    return head(200, "OK", type, static_cast<long>(body.size())) + body;
}

// The listing page with its title and heading text (already escaped) and its rows.
std::string page(const std::string &title, const std::string &rows) {
    return "<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>当前目录：" + title + "</h1><table>" + rows +
           "</table></body></html>";
}
std::string file_row(const std::string &href, const std::string &text, long size) {
    return "<tr><td><a href=\"" + href + "\">" + text + "</a></td><td>" + fixed_time_text +
           "</td><td>" + std::to_string(size) + "</td></tr>\n";
}
std::string dir_row(const std::string &href, const std::string &text, long size) {
    return file_row(href + "/", text + "/", size);
}
std::string short_row(const std::string &href, const std::string &text) {
    return "<tr><td><a href=\"" + href + "\">" + text + "</a></td></tr>\n";
}
std::string listing(const std::string &body) {
    return ok(html, body);
}

// A byte pattern that shows a piece lost or repeated.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Each test serves the folder `site` of a fresh temporary folder: it is the working
// directory for the test, and the listing's ".." is the temporary folder itself.
class CourierTest : public testing::Test {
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
        close_kept_files();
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
// The suite carries the module's name, so that `ctest -R courier` selects it.
using courier = CourierTest;

TEST_F(courier, ContentTypeTable) {
    struct Row {
        const char *name, *type;
    } rows[] = {
        {"a.html", html},
        {"a.htm", html},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.png", "image/png"},
        {"a.css", "text/css"},
        {"a.au", "audio/basic"},
        {"a.wav", "audio/wav"},
        {"a.avi", "video/x-msvideo"},
        {"a.mov", "video/quicktime"},
        {"clip.qt", "video/quicktime"},
        {"a.mpeg", "video/mpeg"},
        {"a.mpe", "video/mpeg"},
        {"a.vrml", "model/vrml"},
        {"a.wrl", "model/vrml"},
        {"a.midi", "audio/midi"},
        {"song.mid", "audio/midi"},
        {"a.mp3", "audio/mpeg"},
        {"a.ogg", "application/ogg"},
        {"a.pac", "application/x-ns-proxy-autoconfig"},
        {".html", html},
        {"docs/guide.html", html},
        {"index.HTML", plain},
        {"archive.tar.gz", plain},
        {"page.html.bak", plain},
        {"notes.d/readme", plain},
        {"readme", plain},
        {"", plain},
        {"a.", plain},
        {".", plain},
        {"a.txt", plain},
        {"a.mp", plain},
        {"a.htmlx", plain},
    };
    for (const Row &row : rows) {
        const char *got = get_file_type(row.name);
        ASSERT_NE(got, nullptr) << row.name;
        EXPECT_STREQ(got, row.type) << row.name;
    }
}

TEST_F(courier, HexitTable) {
    struct Row {
        int c, value;
    } rows[] = {
        {'0', 0},  {'5', 5},  {'9', 9}, {'a', 10}, {'c', 12}, {'f', 15}, {'A', 10},
        {'D', 13}, {'F', 15}, {'g', 0}, {'G', 0},  {'/', 0},  {':', 0},  {'@', 0},
        {'`', 0},  {'%', 0},  {' ', 0}, {'\0', 0}, {'x', 0},  {0xff, 0}, {-1, 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(hexit(row.c), row.value) << "character " << row.c;
}

TEST_F(courier, StrdecodeTableIntoAnotherBufferAndInPlace) {
    struct Row {
        std::string from, to;
    } rows[] = {
        {"/x%41y.txt", "/xAy.txt"},
        {"/100%", "/100%"},
        {"/a%zzb", "/a%zzb"},
        {"%2541", "%41"},
        {"%%41", "%A"},
        {"/a%00b.html", "/a"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%4g", "%4g"},
        {"%g4", "%g4"},
        {"%4a%4A%4b", "JJK"},
        {"%e6%97%a5", "日"},
        {"%E6%97%A5", "日"},
        {"%2e%2e/x", "../x"},
        {"/%2F", "//"},
        {"my%20report.txt", "my report.txt"},
        {"a+b", "a+b"},
        {"plain/path", "plain/path"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.from);
        // Into a separate buffer: never more than the source with its terminator.
        const size_t room = row.from.size() + 1;
        std::vector<char> to(room + 8, '#');
        strdecode(to.data(), row.from.c_str());
        EXPECT_EQ(std::string(to.data()), row.to);
        for (size_t i = room; i < to.size(); i++)
            ASSERT_EQ(to[i], '#') << "byte " << i << " written";

        std::string buf = row.from;
        strdecode(buf.data(), buf.data());
        EXPECT_EQ(std::string(buf.c_str()), row.to);
    }
}

TEST_F(courier, StrencodeTableAtSeveralCapacities) {
    std::string long_utf8; // 85 three-byte characters: a name of 255 bytes
    std::string long_encoded;
    for (int i = 0; i < 85; i++) {
        long_utf8 += "日";
        long_encoded += "%e6%97%a5";
    }
    ASSERT_EQ(long_utf8.size(), 255u);
    struct Row {
        std::string from;
        size_t tosize;
        std::string to; // ignored for tosize 0, which must write nothing
    } rows[] = {
        {"abc", 0, ""},
        {"abc", 1, ""},
        {"abc", 2, ""},
        {"abc", 3, ""},
        {"abc", 4, ""},
        {"abc", 5, "a"},
        {"abc", 6, "ab"},
        {"abc", 7, "abc"},
        {" ", 4, ""},
        {" ", 5, "%20"},
        {"", 1, ""},
        // The last character is taken only while its count plus 4 stays below tosize.
        {"my report.txt", 18, "my%20report.tx"},
        {"my report.txt", 19, "my%20report.txt"},
        {"my report.txt", 1024, "my%20report.txt"},
        {"a b", 5, "a"},
        {"a b", 8, "a%20"},
        {"a b", 9, "a%20b"},
        {"~/_.-", 16, "~/_.-"},
        {"AZaz09", 16, "AZaz09"},
        {"café.txt", 1024, "caf%c3%a9.txt"},
        {"\x01\x1f\x7f\x80\xff", 64, "%01%1f%7f%80%ff"},
        {"a&b<c>\"d'e", 64, "a%26b%3cc%3e%22d%27e"},
        {"#?=+%:;,!*()[]@$", 64, "%23%3f%3d%2b%25%3a%3b%2c%21%2a%28%29%5b%5d%40%24"},
        {long_utf8, 1024, long_encoded},
    };
    constexpr size_t guard = 16;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.from + " into " + std::to_string(row.tosize));
        std::vector<char> to(row.tosize + guard, '#');
        strencode(to.data(), row.tosize, row.from.c_str());
        for (size_t i = row.tosize; i < to.size(); i++)
            ASSERT_EQ(to[i], '#') << "byte " << i << " written";
        if (row.tosize == 0)
            continue;
        const void *end = memchr(to.data(), '\0', row.tosize);
        ASSERT_NE(end, nullptr) << "not terminated within tosize";
        EXPECT_EQ(std::string(to.data()), row.to);
    }
}

TEST_F(courier, SendHeaderExactBytes) {
    struct Row {
        int no;
        const char *desp, *type;
        int64_t len;
        std::string bytes;
    } rows[] = {
        {200, "OK", plain, 0,
         "HTTP/1.1 200 OK\r\nContent-Type:text/plain; charset=utf-8\r\n"
         "Content-Length:0\r\nConnection: close\r\n\r\n"},
        {200, "OK", "application/x-ns-proxy-autoconfig", int64_t{1} << 40,
         "HTTP/1.1 200 OK\r\nContent-Type:application/x-ns-proxy-autoconfig\r\n"
         "Content-Length:1099511627776\r\nConnection: close\r\n\r\n"},
        {404, "File Not Found", "text/html", 0,
         "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
         "Content-Length:0\r\nConnection: close\r\n\r\n"},
        {404, "File Not Found", "text/html", int64_t{1} << 40,
         "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
         "Content-Length:1099511627776\r\nConnection: close\r\n\r\n"},
    };
    for (const Row &row : rows) {
        Conn c;
        EXPECT_EQ(send_header(c.bev(), row.no, row.desp, row.type, row.len), 0);
        EXPECT_EQ(c.take(), row.bytes);
    }
}

TEST_F(courier, SendFileQueuesExactlyItsLengthAndOwnsTheDescriptor) {
    write("ten.txt", "0123456789");
    struct Row {
        int64_t len;
        std::string body;
    } rows[] = {{10, "0123456789"}, {4, "0123"}, {1, "0"}, {0, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.len);
        int fd = open("ten.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        Conn c;
        EXPECT_EQ(send_file_to_http(fd, c.bev(), row.len), 0);
        EXPECT_EQ(c.take(), row.body);
        EXPECT_FALSE(fd_is_open(fd)) << "descriptor still open once the body has gone";
    }
}

TEST_F(courier, ResolutionTable) {
    write("index.html", "<p>index</p>\n");
    write("xAy.txt", "xay\n");
    write("a", "just a\n");
    write("100%", "hundred\n");
    write("empty.txt", "");
    write("4096.bin", pattern(4096));
    write("4097.bin", pattern(4097));
    write("404.html", "<h1>not here</h1>\n");
    write("sub/f.txt", "f\n");
    ASSERT_EQ(symlink("sub", "linkdir"), 0);
    ASSERT_EQ(symlink("xAy.txt", "linkfile.html"), 0);
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    root_.write("x", "outside\n"); // beside the served folder: never to be served

    const std::string not_found = "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
                                  "Content-Length:18\r\nConnection: close\r\n\r\n"
                                  "<h1>not here</h1>\n";
    const std::string top = dir_answer("./");
    ASSERT_NE(top.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << top;
    const std::string linked = dir_answer("linkdir/"); // the listing of sub itself
    ASSERT_NE(linked.find("<a href=\"f.txt\">f.txt</a>"), std::string::npos) << linked;

    struct Row {
        const char *method;
        std::string path;
        int result;
        std::string answer;
    } rows[] = {
        {"GET", "/", 0, top},
        {"GET", "/.", 0, top},
        {"GET", "/./", 0, top},
        {"GET", "/%2e", 0, top},
        {"GET", "/sub/", 0, dir_answer("sub/")},
        {"GET", "/sub", 0, dir_answer("sub")},
        {"GET", "/linkdir/", 0, linked},
        {"GET", "/index.html", 0, ok(html, "<p>index</p>\n")},
        {"GET", "xindex.html", 0, ok(html, "<p>index</p>\n")},
        {"GET", "x", -1, not_found},
        {"GET", "/x%41y.txt", 0, ok(plain, "xay\n")},
        {"GET", "/a%00b.html", 0, ok(plain, "just a\n")},
        {"GET", "/100%", 0, ok(plain, "hundred\n")},
        {"GET", "/100%25", 0, ok(plain, "hundred\n")},
        {"GET", "/sub/f.txt", 0, ok(plain, "f\n")},
        {"GET", "/linkdir/f.txt", 0, ok(plain, "f\n")},
        {"GET", "/linkfile.html", 0, ok(html, "xay\n")},
        {"GET", "/empty.txt", 0,
         "HTTP/1.1 200 OK\r\nContent-Type:text/plain; charset=utf-8\r\n"
         "Content-Length:0\r\nConnection: close\r\n\r\n"},
        {"GET", "/4096.bin", 0, ok(plain, pattern(4096))},
        {"GET", "/4097.bin", 0, ok(plain, pattern(4097))},
        {"GET", "/pipe", 0,
         "HTTP/1.1 200 OK\r\nContent-Type:text/plain; charset=utf-8\r\n"
         "Content-Length:0\r\nConnection: close\r\n\r\n"},
        {"GET", "/missing.txt", -1, not_found},
        {"GET", "/index.html/x", -1, not_found},
        {"GET", "//etc/passwd", -1, not_found},
        {"GET", "/%2fetc/passwd", -1, not_found},
        {"GET", "/../x", -1, not_found},
        {"GET", "/%2e%2e/x", -1, not_found},
        {"GET", "/%2E%2E/x", -1, not_found},
        {"GET", "/a/../../x", -1, not_found},
        {"GET", "/sub/../../x", -1, not_found},
        {"GET", "/..%2f", -1, not_found},
        {"GET", "/..", -1, not_found},
        {"GET", "/sub/..", -1, not_found},
        {"get", "/xAy.txt", 0, ok(plain, "xay\n")},
        {"Get", "/xAy.txt", 0, ok(plain, "xay\n")},
        {"POST", "/xAy.txt", 0, ""},
        {"HEAD", "/xAy.txt", 0, ""},
        {"GETS", "/xAy.txt", 0, ""},
        {"", "/xAy.txt", 0, ""},
    };
    // Each request twice: the second time a small file comes from its kept descriptor.
    for (Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        close_kept_files();
        const int fds = open_fd_count();
        for (int again = 0; again < 2; again++) {
            Conn c;
            std::string path = row.path;
            EXPECT_EQ(response_http(c.bev(), row.method, path.data()), row.result) << again;
            EXPECT_EQ(c.take(), row.answer) << again;
        }
        close_kept_files();
        EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left open";
    }
}

TEST_F(courier, NotFoundAnswerCarriesTheTrueSizeOf404Page) {
    const std::string head404 = "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n";
    const std::string empty_answer = head404 + "Content-Length:0\r\nConnection: close\r\n\r\n";
    struct Row {
        const char *what;
        void (*make)(CourierTest &);
        std::string answer;
    } rows[] = {
        {"missing", [](CourierTest &) {}, empty_answer},
        {"a page", [](CourierTest &t) { t.write("404.html", "<h1>gone</h1>\n"); },
         head404 + "Content-Length:14\r\nConnection: close\r\n\r\n<h1>gone</h1>\n"},
        {"a page of 4097 bytes", [](CourierTest &t) { t.write("404.html", pattern(4097)); },
         head404 + "Content-Length:4097\r\nConnection: close\r\n\r\n" + pattern(4097)},
        {"empty", [](CourierTest &t) { t.write("404.html", ""); }, empty_answer},
        {"a folder", [](CourierTest &) { fs::create_directory("404.html"); }, empty_answer},
        {"a named pipe", [](CourierTest &) { ASSERT_EQ(mkfifo("404.html", 0644), 0); },
         empty_answer},
        {"a dangling link", [](CourierTest &) { ASSERT_EQ(symlink("nowhere", "404.html"), 0); },
         empty_answer},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all("404.html");
        row.make(*this);
        close_kept_files();
        const int fds = open_fd_count();
        for (int again = 0; again < 2; again++) {
            Conn c;
            std::string path = "/nothing.txt";
            EXPECT_EQ(response_http(c.bev(), "GET", path.data()), -1) << again;
            EXPECT_EQ(c.take(), row.answer) << again;
        }
        close_kept_files();
        EXPECT_EQ(open_fd_count(), fds);
    }
}

// A small file served again is read as it is now, whatever happened to it since:
// rewritten in place, replaced by a rename, its mode changed, grown past what is
// copied, shrunk back, removed, made a folder. Descriptors kept for files stay few.
TEST_F(courier, FileServedAgainIsServedAsItIsNow) {
    write("404.html", "<h1>not here</h1>\n");
    const std::string not_found = "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
                                  "Content-Length:18\r\nConnection: close\r\n\r\n"
                                  "<h1>not here</h1>\n";
    auto serve = [](const char *target) {
        std::string path = target;
        Conn c;
        int result = response_http(c.bev(), "GET", path.data());
        return std::to_string(result) + " " + c.take();
    };
    const bool root = geteuid() == 0; // reads whatever the mode says
    struct Step {
        const char *what;
        std::function<void(CourierTest &)> change;
        std::string answer;
    };
    const Step steps[] = {
        {"first served", [](CourierTest &t) { t.write("a.txt", "first\n"); },
         "0 " + ok(plain, "first\n")},
        {"rewritten in place", [](CourierTest &t) { t.write("a.txt", "other\n"); },
         "0 " + ok(plain, "other\n")},
        {"rewritten longer", [](CourierTest &t) { t.write("a.txt", "a longer text\n"); },
         "0 " + ok(plain, "a longer text\n")},
        {"replaced by a rename",
         [](CourierTest &t) {
             t.write("b.txt", "renamed\n");
             ASSERT_EQ(rename("b.txt", "a.txt"), 0);
         },
         "0 " + ok(plain, "renamed\n")},
        {"made unreadable", [](CourierTest &) { ASSERT_EQ(chmod("a.txt", 0200), 0); },
         root ? "0 " + ok(plain, "renamed\n") : "-1 " + not_found},
        {"readable again", [](CourierTest &) { ASSERT_EQ(chmod("a.txt", 0644), 0); },
         "0 " + ok(plain, "renamed\n")},
        {"grown past the copied size", [](CourierTest &t) { t.write("a.txt", pattern(20000)); },
         "0 " + ok(plain, pattern(20000))},
        {"shrunk back", [](CourierTest &t) { t.write("a.txt", "x\n"); }, "0 " + ok(plain, "x\n")},
        {"removed", [](CourierTest &) { ASSERT_EQ(unlink("a.txt"), 0); }, "-1 " + not_found},
        {"back again", [](CourierTest &t) { t.write("a.txt", "back\n"); },
         "0 " + ok(plain, "back\n")},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change(*this);
        EXPECT_EQ(serve("/a.txt"), step.answer);
        EXPECT_EQ(serve("/a.txt"), step.answer) << "served again";
    }

    // Made a folder: its listing, never the descriptor of the file it was.
    ASSERT_EQ(unlink("a.txt"), 0);
    write("a.txt/inner", "in\n");
    EXPECT_EQ(serve("/a.txt/").find("0 HTTP/1.1 200 OK\r\nContent-Type:text/html"), 0u);

    close_kept_files();
    const int fds = open_fd_count();
    for (int i = 0; i < 40; i++)
        write("f" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(serve(("/f" + std::to_string(i)).c_str()), "0 " + ok(plain, std::to_string(i)));
    EXPECT_LE(open_fd_count(), fds + 16);
    close_kept_files();
    EXPECT_EQ(open_fd_count(), fds);
}

// The exact listing of a small folder: byte order, "." and "..", a folder row, file
// rows, links described by lstat (a link to a folder shown as a folder),
// percent-encoded targets and escaped texts.
TEST_F(courier, ListingPageExactBytes) {
    write("#hash", "12345");
    write("-dash", "");
    write("B.txt", "BB");
    write("a&b<c>\"d'.txt", "x");
    write("a.txt", "aaa");
    write("café.txt", "café");
    write("my report.txt", "report");
    write("sub/inner.txt", "inner");
    ASSERT_EQ(symlink("a.txt", "link"), 0);
    ASSERT_EQ(symlink("sub", "linksub"), 0);
    for (const char *name : {"#hash", "-dash", "B.txt", "a&b<c>\"d'.txt", "a.txt", "café.txt",
                             "my report.txt", "sub", "link", "linksub", ".", ".."})
        set_mtime(name);

    const std::string body =
        page("./", file_row("%23hash", "#hash", 5) + file_row("-dash", "-dash", 0) +
                       dir_row(".", ".", lstat_size(".")) + dir_row("..", "..", lstat_size("..")) +
                       file_row("B.txt", "B.txt", 2) +
                       file_row("a%26b%3cc%3e%22d%27.txt", "a&amp;b&lt;c&gt;&quot;d&#39;.txt", 1) +
                       file_row("a.txt", "a.txt", 3) + file_row("caf%c3%a9.txt", "café.txt", 5) +
                       file_row("link", "link", 5) + dir_row("linksub", "linksub", 3) +
                       file_row("my%20report.txt", "my report.txt", 6) +
                       dir_row("sub", "sub", lstat_size("sub")));
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./"), 0);
    EXPECT_EQ(c.take(), listing(body));
}

// Each row carries its own entry's time as strftime writes it, whether the times of
// neighbouring rows are equal, a second or a minute apart, or far apart: times at the
// edges of days, years and the 32-bit range, before 1970, and at and past the end of
// year 9999 where the file system can hold them.
TEST_F(courier, ListingRowsCarryTheirOwnTimes) {
    const time_t t = fixed_time();
    const time_t times[] = {t,          t,          t + 1,        t + 59,       t + 60,
                            t,          0,          -1,           946684799,    2147483647,
                            2147483648, -315619200, 253402300799, 253402300800, t};
    std::string files;
    for (size_t i = 0; i < std::size(times); i++) {
        char name[24];
        snprintf(name, sizeof name, "t%02zu", i);
        write(name, "x");
        timespec ts[2] = {{times[i], 0}, {times[i], 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name, ts, 0), 0) << name;
        // The file system may hold a far time only up to its own limit.
        struct stat sb;
        ASSERT_EQ(lstat(name, &sb), 0) << name;
        struct tm tm;
        char text[64] = "";
        ASSERT_NE(localtime_r(&sb.st_mtime, &tm), nullptr);
        ASSERT_NE(strftime(text, sizeof text, "  %d  %b   %Y  %H:%M", &tm), 0u);
        files += "<tr><td><a href=\"" + std::string(name) + "\">" + name + "</a></td><td>" + text +
                 "</td><td>1</td></tr>\n";
    }
    set_mtime(".");
    set_mtime("..");
    const std::string rows =
        dir_row(".", ".", lstat_size(".")) + dir_row("..", "..", lstat_size("..")) + files;
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./"), 0);
    EXPECT_EQ(c.take(), listing(page("./", rows)));
}

// Entries come in byte order, as strcmp orders them: names sharing their first eight
// bytes or more, names that begin other names, upper before lower case, bytes above
// 0x7f after every ASCII byte, and control bytes first.
TEST_F(courier, ListingSortsNamesByteForByte) {
    struct Name {
        const char *name;
        const char *href;
    };
    const Name names[] = {
        {"file-0001.txt", "file-0001.txt"},
        {"file-0001", "file-0001"},
        {"file-000", "file-000"},
        {"file-00", "file-00"},
        {"file-0010.txt", "file-0010.txt"},
        {"file-0001.txt~", "file-0001.txt~"},
        {"12345678", "12345678"},
        {"123456789", "123456789"},
        {"1234567", "1234567"},
        {"12345678a", "12345678a"},
        {"12345678A", "12345678A"},
        {"alphabet-soup", "alphabet-soup"},
        {"alphabet", "alphabet"},
        {"Zeta", "Zeta"},
        {"\x01x", "%01x"},
        {"\xc3\xa9", "%c3%a9"},
        {"e", "e"},
        {"~", "~"},
    };
    std::vector<Name> sorted(std::begin(names), std::end(names));
    for (const Name &n : names) {
        write(n.name, "1");
        set_mtime(n.name);
    }
    sorted.push_back({".", "."});
    sorted.push_back({"..", ".."});
    std::sort(sorted.begin(), sorted.end(),
              [](const Name &a, const Name &b) { return strcmp(a.name, b.name) < 0; });
    set_mtime(".");
    set_mtime("..");
    std::string rows;
    for (const Name &n : sorted)
        rows += n.name[0] == '.' ? dir_row(n.href, n.name, lstat_size(n.name))
                                 : file_row(n.href, n.name, 1);
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./"), 0);
    EXPECT_EQ(c.take(), listing(page("./", rows)));
}

// Entry paths are the resource path run together with the entry name.
TEST_F(courier, ListingWithoutTrailingSlashJoinsNamesToThePath) {
    write("sub/f", "in sub");
    write("sub/g", "in sub");
    write("subf", "beside sub");
    set_mtime("subf");
    const std::string body = page("sub", short_row(".", ".") + short_row("..", "..") +
                                             file_row("f", "f", 10) + short_row("g", "g"));
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "sub"), 0);
    EXPECT_EQ(c.take(), listing(body));
}

TEST_F(courier, ListingOfLongAndOddResourcePaths) {
    write("sub/f", "ff");
    write("<b>&\"x'/f", "ff");
    for (const char *name : {"sub/f", "sub", "<b>&\"x'/f", "<b>&\"x'", "."})
        set_mtime(name);
    std::string dots2000, dots3000;
    for (int i = 0; i < 2000; i++)
        dots2000 += "./";
    for (int i = 0; i < 3000; i++)
        dots3000 += "./";
    const std::string sub_rows = dir_row(".", ".", lstat_size("sub")) +
                                 dir_row("..", "..", lstat_size(".")) + file_row("f", "f", 2);
    const std::string odd_rows = dir_row(".", ".", lstat_size("<b>&\"x'")) +
                                 dir_row("..", "..", lstat_size(".")) + file_row("f", "f", 2);
    struct Row {
        std::string dirname, title, rows;
    } rows[] = {
        {"sub/", "sub/", sub_rows},
        // Still shorter than the system's path limit: every row is whole.
        {dots2000 + "sub/", dots2000 + "sub/", sub_rows},
        // Longer than the path limit: the folder cannot be read, so head and tail only.
        {dots3000 + "sub/", dots3000 + "sub/", ""},
        {"<b>&\"x'/", "&lt;b&gt;&amp;&quot;x&#39;/", odd_rows},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.dirname.substr(0, 40) + " (" + std::to_string(row.dirname.size()) +
                     " bytes)");
        Conn c;
        EXPECT_EQ(send_dir(c.bev(), row.dirname.c_str()), 0);
        EXPECT_EQ(c.take(), listing(page(row.title, row.rows)));
    }
}

TEST_F(courier, LongRequestPathNamingAFolderIsListed) {
    write("sub/f", "ff");
    set_mtime("sub/f");
    set_mtime("sub");
    set_mtime(".");
    std::string dots;
    for (int i = 0; i < 2000; i++)
        dots += "./";
    std::string path = "/" + dots + "sub/";
    Conn c;
    EXPECT_EQ(response_http(c.bev(), "GET", path.data()), 0);
    const std::string rows = dir_row(".", ".", lstat_size("sub")) +
                             dir_row("..", "..", lstat_size(".")) + file_row("f", "f", 2);
    EXPECT_EQ(c.take(), listing(page(dots + "sub/", rows)));
}

// Permissions do not bind root, so these cases need an ordinary user.
TEST_F(courier, UnreadableFileAndSearchOnlyFolder) {
    if (running_as_root())
        GTEST_SKIP() << "root reads anything; run as an ordinary user to cover this";
    write("404.html", "<h1>not here</h1>\n");
    write("secret.txt", "secret\n");
    write("locked/f.txt", "f\n");
    ASSERT_EQ(chmod("secret.txt", 0200), 0);
    ASSERT_EQ(chmod("locked", 0111), 0);

    const std::string not_found = "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
                                  "Content-Length:18\r\nConnection: close\r\n\r\n"
                                  "<h1>not here</h1>\n";
    struct Row {
        std::string path;
        int result;
        std::string answer;
    } rows[] = {
        {"/secret.txt", -1, not_found},
        // Searchable but not readable: a 200 listing with head and tail only.
        {"/locked/", 0, listing(page("locked/", ""))},
        {"/locked/f.txt", 0, ok(plain, "f\n")},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.path);
        close_kept_files();
        const int fds = open_fd_count();
        {
            Conn c;
            EXPECT_EQ(response_http(c.bev(), "GET", row.path.data()), row.result);
            EXPECT_EQ(c.take(), row.answer);
        }
        close_kept_files();
        EXPECT_EQ(open_fd_count(), fds);
    }

    // An unreadable 404 page announces nothing it cannot send.
    ASSERT_EQ(chmod("404.html", 0200), 0);
    Conn c;
    std::string path = "/nothing";
    EXPECT_EQ(response_http(c.bev(), "GET", path.data()), -1);
    EXPECT_EQ(c.take(), "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
                        "Content-Length:0\r\nConnection: close\r\n\r\n");
}

// Request bytes go in at the client's side of the pair; the answer comes out there.
TEST_F(courier, ReadCallbackAnswersOnlyGet) {
    write("a.txt", "alpha\n");
    write("b.txt", "bravo\n");
    write("404.html", "<h1>not here</h1>\n");
    const std::string a = ok(plain, "alpha\n");
    const std::string b = ok(plain, "bravo\n");
    const std::string not_found = "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html\r\n"
                                  "Content-Length:18\r\nConnection: close\r\n\r\n"
                                  "<h1>not here</h1>\n";
    struct Row {
        const char *what;
        std::vector<std::string> sends; // each is delivered and served before the next
        std::vector<std::string> answers;
    } rows[] = {
        {"GET with headers", {"GET /a.txt HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"}, {a}},
        {"lower case", {"get /a.txt HTTP/1.1\r\n\r\n"}, {a}},
        {"mixed case", {"Get /a.txt HTTP/1.0\r\n\r\n"}, {a}},
        {"POST", {"POST /a.txt HTTP/1.1\r\n\r\n"}, {""}},
        {"HEAD", {"HEAD /a.txt HTTP/1.1\r\n\r\n"}, {""}},
        {"leading blank", {" GET /a.txt HTTP/1.1\r\n\r\n"}, {""}},
        {"no path", {"GET"}, {""}},
        {"no protocol, end of text", {"GET /a.txt"}, {a}},
        // The path stops only at a blank, so it runs on over the line ends.
        {"no protocol, line ends", {"GET /\r\n\r\n"}, {not_found}},
        {"two requests in one read",
         {"GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"},
         {a}},
        {"path longer than its field",
         {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"},
         {not_found}},
        {"method longer than its field", {std::string(60, 'G') + " /a.txt HTTP/1.1\r\n\r\n"}, {""}},
        {"request after an unanswered one",
         {"POST /a.txt HTTP/1.1\r\n\r\n", "GET /b.txt HTTP/1.1\r\n\r\n"},
         {"", b}},
        {"bytes after an answer are dropped",
         {"GET /a.txt HTTP/1.1\r\n\r\n", "GET /b.txt HTTP/1.1\r\n\r\n"},
         {a, ""}},
        {"request line in two pieces", {"GET /a.t", "xt HTTP/1.1\r\n\r\n"}, {not_found, ""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.sends.size(), row.answers.size());
        Conn c;
        c.serve();
        for (size_t i = 0; i < row.sends.size(); i++)
            EXPECT_EQ(c.exchange(row.sends[i]), row.answers[i]) << "after send " << i;
    }
}

// A connection over a real socket pair, so that its closing can be watched: the fd is
// closed exactly when the connection is freed.
class SocketConn {
  public:
    SocketConn() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair failed");
        server_fd_ = sv[0];
        client_fd_ = sv[1];
        evutil_make_socket_nonblocking(server_fd_);
        base_ = event_base_new();
        bev_ = bufferevent_socket_new(base_, server_fd_, BEV_OPT_CLOSE_ON_FREE);
        if (base_ == nullptr || bev_ == nullptr)
            throw std::runtime_error("no socket bufferevent");
        bufferevent_setcb(bev_, conn_readcb, nullptr, conn_eventcb, nullptr);
        bufferevent_enable(bev_, EV_READ | EV_WRITE);
    }
    // The connection is the code's to free; it is freed here only if it is still open.
    ~SocketConn() {
        run(3); // lets a free that the code began finish closing the socket
        if (!freed())
            bufferevent_free(bev_);
        event_base_free(base_);
        if (client_fd_ >= 0)
            close(client_fd_);
    }
    SocketConn(const SocketConn &) = delete;
    SocketConn &operator=(const SocketConn &) = delete;

    bufferevent *bev() const { return bev_; }
    int client() const { return client_fd_; }
    void close_client() {
        close(client_fd_);
        client_fd_ = -1;
    }
    bool freed() const { return !fd_is_open(server_fd_); }
    void run(int rounds = 20) {
        for (int i = 0; i < rounds; i++) {
            event_base_loop(base_, EVLOOP_NONBLOCK);
            poll(nullptr, 0, 1);
        }
    }
    // What the client reads until end of file, within about a second; `eof` tells
    // whether the end came.
    std::string read_client(bool *eof) {
        std::string got;
        *eof = false;
        for (int i = 0; i < 1000 && !*eof; i++) {
            run(1);
            char buf[65536];
            ssize_t n;
            while ((n = recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(n));
            *eof = n == 0;
        }
        return got;
    }

  private:
    int server_fd_ = -1, client_fd_ = -1;
    event_base *base_ = nullptr;
    bufferevent *bev_ = nullptr;
};

TEST_F(courier, AnswerIsFollowedByEndOfFileAndFreedOnClose) {
    write("big.bin", pattern(300000)); // more than a socket takes at once
    SocketConn s;
    const std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(s.client(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    bool eof = false;
    EXPECT_EQ(s.read_client(&eof), ok(plain, pattern(300000)));
    EXPECT_TRUE(eof) << "the sending side was not shut down after the answer";
    EXPECT_FALSE(s.freed()) << "freed before the client closed";

    const std::string more = "GET /big.bin HTTP/1.1\r\n\r\n";
    send(s.client(), more.data(), more.size(), MSG_NOSIGNAL);
    s.run();
    EXPECT_FALSE(s.freed());
    s.close_client();
    s.run();
    EXPECT_TRUE(s.freed()) << "not freed after the client closed";
}

TEST_F(courier, EventCallbackFreesOnlyOnceAQueuedAnswerHasGone) {
    struct Row {
        const char *what;
        short events;
        std::string queued;
        bool freed_at_once;
    } rows[] = {
        {"end of file, nothing queued", BEV_EVENT_EOF | BEV_EVENT_READING, "", true},
        {"error, nothing queued", BEV_EVENT_ERROR | BEV_EVENT_READING, "", true},
        {"error with an answer queued", BEV_EVENT_ERROR | BEV_EVENT_WRITING, "answer", true},
        {"end of file and error", BEV_EVENT_EOF | BEV_EVENT_ERROR, "answer", true},
        {"time-out", BEV_EVENT_TIMEOUT | BEV_EVENT_READING, "", true},
        {"end of file with an answer queued", BEV_EVENT_EOF | BEV_EVENT_READING, "answer", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SocketConn s;
        if (!row.queued.empty())
            bufferevent_write(s.bev(), row.queued.data(), row.queued.size());
        conn_eventcb(s.bev(), row.events, nullptr);
        if (row.freed_at_once) {
            s.run(3); // closing the socket is completed inside the loop
            EXPECT_TRUE(s.freed());
            continue;
        }
        EXPECT_FALSE(s.freed());
        bool eof = false;
        EXPECT_EQ(s.read_client(&eof), row.queued);
        EXPECT_TRUE(eof);
        EXPECT_TRUE(s.freed()) << "not freed once the queued answer was sent";
    }
}

} // namespace
