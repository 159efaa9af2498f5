// Body files served again as they are now, whatever happened to them in between, and
// files whose status says they are empty although they hold bytes.
#include "fixture.h"

#include <fstream>

namespace {

using body = SiteTest;

// A small file served again is read as it is now, whatever happened to it since:
// rewritten in place, replaced by a rename, its mode changed, grown past what is
// copied, shrunk back, removed, made a folder. Descriptors kept for files stay few.
TEST_F(body, FileServedAgainIsServedAsItIsNow) {
    write("404.html", "<h1>not here</h1>\n");
    const std::string not_found =
        "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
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
        std::function<void(SiteTest &)> change;
        std::string answer;
    };
    const Step steps[] = {
        {"first served", [](SiteTest &t) { t.write("a.txt", "first\n"); },
         "0 " + ok(plain, "first\n")},
        {"rewritten in place", [](SiteTest &t) { t.write("a.txt", "other\n"); },
         "0 " + ok(plain, "other\n")},
        {"rewritten longer", [](SiteTest &t) { t.write("a.txt", "a longer text\n"); },
         "0 " + ok(plain, "a longer text\n")},
        {"replaced by a rename",
         [](SiteTest &t) {
             t.write("b.txt", "renamed\n");
             ASSERT_EQ(rename("b.txt", "a.txt"), 0);
         },
         "0 " + ok(plain, "renamed\n")},
        {"made unreadable", [](SiteTest &) { ASSERT_EQ(chmod("a.txt", 0200), 0); },
         root ? "0 " + ok(plain, "renamed\n") : "-1 " + not_found},
        {"readable again", [](SiteTest &) { ASSERT_EQ(chmod("a.txt", 0644), 0); },
         "0 " + ok(plain, "renamed\n")},
        {"grown past the copied size", [](SiteTest &t) { t.write("a.txt", pattern(20000)); },
         "0 " + ok(plain, pattern(20000))},
        {"shrunk back", [](SiteTest &t) { t.write("a.txt", "x\n"); }, "0 " + ok(plain, "x\n")},
        {"removed", [](SiteTest &) { ASSERT_EQ(unlink("a.txt"), 0); }, "-1 " + not_found},
        {"back again", [](SiteTest &t) { t.write("a.txt", "back\n"); }, "0 " + ok(plain, "back\n")},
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

    const int fds = open_fd_count();
    for (int i = 0; i < 40; i++)
        write("f" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(serve(("/f" + std::to_string(i)).c_str()), "0 " + ok(plain, std::to_string(i)));
    EXPECT_LE(open_fd_count(), fds + 16);
    EXPECT_EQ(open_fd_count(), fds);
}

// The first `n` bytes of `path` as a plain read gives them.
std::string read_prefix(const std::string &path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// A regular file whose status says 0 bytes (a pseudo file of /proc) is read at once,
// up to 16 KiB: the answer carries what was read, as its length and as its body, and
// a range is cut from those bytes. A file that is really empty still gets length 0.
TEST_F(body, FileWhoseStatusSaysEmptyIsServedAsRead) {
    const std::string version = read_prefix("/proc/version", 1 << 20);
    ASSERT_GT(version.size(), 5u);
    ASSERT_EQ(symlink("/proc/version", "version"), 0);
    write("empty.txt", "");
    struct Row {
        const char *what;
        const char *method;
        std::string path, request, answer;
    };
    std::vector<Row> rows = {
        {"pseudo file", "GET", "/version", "", ok(plain, version)},
        {"its head", "HEAD", "/version", "", head(200, "OK", plain, long(version.size()))},
        {"a range of it", "GET", "/version", "GET /version HTTP/1.1\r\nRange: bytes=0-4\r\n\r\n",
         head_with(206, "Partial Content", plain, 5,
                   "Content-Range: bytes 0-4/" + std::to_string(version.size()) + "\r\n") +
             version.substr(0, 5)},
        {"really empty", "GET", "/empty.txt", "", ok(plain, "")},
    };
    // A longer one is cut at 16 KiB.
    if (access("/proc/kallsyms", R_OK) == 0) {
        ASSERT_EQ(symlink("/proc/kallsyms", "kallsyms"), 0);
        rows.push_back({"longer than 16 KiB", "GET", "/kallsyms", "",
                        ok(plain, read_prefix("/proc/kallsyms", 16 << 10))});
    }
    const int fds = open_fd_count();
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        Conn c;
        EXPECT_EQ(answer_request(c.bev(), make_request(row.method, row.path.data(),
                                                       row.request.data(), row.request.size())),
                  0);
        EXPECT_EQ(c.take(), row.answer);
    }
    EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left open";
}

} // namespace
