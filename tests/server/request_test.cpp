// Resolution of request paths to answers: every kind of path, file and failure, and
// the descriptors it leaves behind.
#include "fixture.h"

#include <sys/resource.h>

namespace {

using request = SiteTest;

TEST_F(request, ResolutionTable) {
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
        // Only regular files and folders are opened.
        {"GET", "/pipe", -1, not_found},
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
        const int fds = open_fd_count();
        for (int again = 0; again < 2; again++) {
            Conn c;
            std::string path = row.path;
            EXPECT_EQ(response_http(c.bev(), row.method, path.data()), row.result) << again;
            EXPECT_EQ(c.take(), row.answer) << again;
        }
        EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left open";
    }
}

TEST_F(request, LongRequestPathNamingAFolderIsListed) {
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
    EXPECT_EQ(c.take(), listing_answer(page(dots + "sub/", rows)));
}

// Permissions do not bind root, so these cases need an ordinary user.
TEST_F(request, UnreadableFileAndSearchOnlyFolder) {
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
        {"/locked/", 0, listing_answer(page("locked/", ""))},
        {"/locked/f.txt", 0, ok(plain, "f\n")},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.path);
        const int fds = open_fd_count();
        {
            Conn c;
            EXPECT_EQ(response_http(c.bev(), "GET", row.path.data()), row.result);
            EXPECT_EQ(c.take(), row.answer);
        }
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

// Out of descriptors, no answer lies: a file, a listing and a missing file whose 404
// page cannot be opened all get the 503, never a 404 or an empty listing.
TEST_F(request, ShortOfDescriptorsIsAnswered503) {
    write("a.txt", "a\n");
    write("sub/f", "f\n");
    write("404.html", "<h1>not here</h1>\n");
    const std::string unavailable = head(503, "Service Unavailable", "text/html", 0);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    for (const char *target : {"/a.txt", "/", "/sub/", "/missing.txt"}) {
        SCOPED_TRACE(target);
        Conn c;
        // Take every descriptor that is left.
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(open_fd_count() + 8);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        std::string path = target;
        response_http(c.bev(), "GET", path.data());
        for (int fd : held)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_EQ(c.take(), unavailable);
    }
}

} // namespace
