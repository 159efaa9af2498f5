// Resolution of request paths to answers: every kind of path, file and failure, and
// the descriptors it leaves behind.
#include "fixture.h"

#include <cstdio>
#include <random>
#include <string>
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

    const std::string not_found =
        "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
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
        {"GET", "/sub", 0,
         head_with(301, "Moved Permanently", "text/html", 0, "Location: /sub/\r\n")},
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
        {"POST", "/xAy.txt", -1, head(501, "Not Implemented", "text/html", 0)},
        {"HEAD", "/xAy.txt", 0, head(200, "OK", plain, 4)},
        {"GETS", "/xAy.txt", -1, head(501, "Not Implemented", "text/html", 0)},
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

// The header block alone of an answer.
std::string head_of(const std::string &answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

// Methods, queries, folder redirects and byte ranges: each request with its header
// lines, and the whole answer to it.
TEST_F(request, MethodsQueriesRedirectsAndRanges) {
    write("ten.txt", "0123456789");
    write("empty.txt", "");
    write("big.bin", pattern(100000)); // streamed from the file
    write("q?x.txt", "question\n");
    write("q", "just q\n");
    write("404.html", "<h1>not here</h1>\n");
    write("sub/f.txt", "f\n");
    write("a b/f.txt", "f\n");
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    const std::string top = dir_answer("./"), sub = dir_answer("sub/");
    const std::string not_found =
        head(404, "File Not Found", "text/html; charset=utf-8", 18) + "<h1>not here</h1>\n";
    const std::string ten = ok(plain, "0123456789");
    const std::string unimplemented = head(501, "Not Implemented", "text/html", 0);
    auto moved = [](const std::string &to) {
        return head_with(301, "Moved Permanently", "text/html", 0, "Location: " + to + "\r\n");
    };
    auto part = [](const std::string &type, const std::string &bytes, const std::string &range) {
        return head_with(206, "Partial Content", type, static_cast<long>(bytes.size()),
                         "Content-Range: bytes " + range + "\r\n") +
               bytes;
    };
    auto unsatisfiable = [](long size) {
        return head_with(416, "Range Not Satisfiable", "text/html", 0,
                         "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    };
    const std::string big = pattern(100000);

    struct Row {
        const char *method;
        std::string path, headers; // the header lines, each ended by "\r\n"
        int result;
        std::string answer;
    } rows[] = {
        // HEAD: GET's header block, with the true length, and no body.
        {"HEAD", "/ten.txt", "", 0, head_of(ten)},
        {"head", "/ten.txt", "", 0, head_of(ten)},
        {"HEAD", "/big.bin", "", 0, head(200, "OK", plain, 100000)},
        {"HEAD", "/sub/", "", 0, head_of(sub)},
        {"HEAD", "/missing", "", -1, head_of(not_found)},
        {"HEAD", "/empty.txt", "", 0, head(200, "OK", plain, 0)},
        // Other methods, known or not: 501 without a lookup.
        {"POST", "/ten.txt", "", -1, unimplemented},
        {"post", "/ten.txt", "", -1, unimplemented},
        {"PUT", "/ten.txt", "", -1, unimplemented},
        {"OPTIONS", "*", "", -1, unimplemented},
        {"BREW", "/missing", "", -1, unimplemented},
        {"", "/ten.txt", "", 0, ""},
        // A raw "?" ends the path; an encoded one is part of the name.
        {"GET", "/ten.txt?v=2", "", 0, ten},
        {"GET", "/ten.txt?", "", 0, ten},
        {"GET", "/ten.txt?a?b", "", 0, ten},
        {"GET", "/q%3Fx.txt", "", 0, ok(plain, "question\n")},
        {"GET", "/q?x.txt", "", 0, ok(plain, "just q\n")},
        {"GET", "/?x=1", "", 0, top},
        {"GET", "/sub/?x=1", "", 0, sub},
        {"GET", "?x", "", -1, not_found},
        // A folder without its trailing slash is sent to the path with it.
        {"GET", "/sub", "", 0, moved("/sub/")},
        {"GET", "/sub?x=1", "", 0, moved("/sub/?x=1")},
        {"GET", "/s%75b", "", 0, moved("/s%75b/")},
        {"GET", "/a%20b", "", 0, moved("/a%20b/")},
        {"GET", "/sub/.", "", 0, moved("/sub/./")},
        {"GET", "X.", "", 0, moved("X./")},
        {"GET", "/sub%00zz", "", 0, moved("/sub/")},
        {"HEAD", "/sub", "", 0, moved("/sub/")},
        {"GET", "/sub", "Range: bytes=0-1\r\n", 0, moved("/sub/")},
        {"GET", "/", "", 0, top},
        {"GET", "/.", "", 0, top},
        // One range of a regular file: 206 with those bytes, or 416 past its end.
        {"GET", "/ten.txt", "Range: bytes=0-3\r\n", 0, part(plain, "0123", "0-3/10")},
        {"GET", "/ten.txt", "Range: bytes=7-\r\n", 0, part(plain, "789", "7-9/10")},
        {"GET", "/ten.txt", "Range: bytes=-3\r\n", 0, part(plain, "789", "7-9/10")},
        {"GET", "/ten.txt", "range: bytes=5-100\r\n", 0, part(plain, "56789", "5-9/10")},
        {"GET", "/ten.txt", "Range: bytes=-100\r\n", 0, part(plain, "0123456789", "0-9/10")},
        {"GET", "/ten.txt?v=1", "Range: bytes=9-9\r\n", 0, part(plain, "9", "9-9/10")},
        {"GET", "/ten.txt", "Range: bytes=10-\r\n", 0, unsatisfiable(10)},
        {"GET", "/empty.txt", "Range: bytes=0-\r\n", 0, unsatisfiable(0)},
        {"GET", "/big.bin", "Range: bytes=1000-1999\r\n", 0,
         part(plain, big.substr(1000, 1000), "1000-1999/100000")},
        {"GET", "/big.bin", "Range: bytes=30000-\r\n", 0,
         part(plain, big.substr(30000), "30000-99999/100000")},
        {"HEAD", "/big.bin", "Range: bytes=30000-\r\n", 0,
         head_of(part(plain, big.substr(30000), "30000-99999/100000"))},
        {"HEAD", "/ten.txt", "Range: bytes=10-\r\n", 0, unsatisfiable(10)},
        // Ignored: the whole answer goes out as without the header.
        {"GET", "/ten.txt", "Range: bytes=0-1,4-5\r\n", 0, ten},
        {"GET", "/ten.txt", "Range: bytes=4-1\r\n", 0, ten},
        {"GET", "/ten.txt", "Range: lines=0-1\r\n", 0, ten},
        {"GET", "/ten.txt", "Range: bytes=0-1\r\nIf-Range: \"v1\"\r\n", 0, ten},
        {"GET", "/sub/", "Range: bytes=0-1\r\n", 0, sub},
        {"GET", "/missing", "Range: bytes=0-1\r\n", -1, not_found},
        {"GET", "/pipe", "Range: bytes=0-1\r\n", -1, not_found},
        {"POST", "/ten.txt", "Range: bytes=0-1\r\n", -1, unimplemented},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.headers);
        const int fds = open_fd_count();
        {
            Conn c;
            const std::string request = std::string(row.method) + " " + row.path +
                                        " HTTP/1.1\r\nHost: h\r\n" + row.headers + "\r\n";
            std::string path = row.path;
            const Request req =
                make_request(row.method, path.data(), request.data(), request.size());
            EXPECT_EQ(answer_request(c.bev(), req), row.result);
            EXPECT_EQ(c.take(), row.answer);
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

// Permissions do not bind root, so these cases run as an ordinary user.
TEST_F(request, UnreadableFileAndSearchOnlyFolder) {
    write("404.html", "<h1>not here</h1>\n");
    write("secret.txt", "secret\n");
    write("locked/f.txt", "f\n");
    write("closed/f.txt", "f\n");
    write("readonly/f.txt", "f\n");
    ASSERT_EQ(chmod("secret.txt", 0200), 0);
    ASSERT_EQ(chmod("locked", 0111), 0);
    ASSERT_EQ(chmod("closed", 0), 0);
    ASSERT_EQ(chmod("readonly", 0444), 0);

    const std::string not_found =
        "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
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
        // Neither read nor searched: an empty listing too.
        {"/closed/", 0, listing_answer(page("closed/", ""))},
        // Readable but not searchable: its names, each with the short row, since no
        // entry's status can be read.
        {"/readonly/", 0,
         listing_answer(page("readonly/", short_row(".", ".") + short_row("..", "..") +
                                              short_row("f.txt", "f.txt")))},
    };
    as_ordinary_user(root_.path(), [&] {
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
    });

    // An unreadable 404 page announces nothing it cannot send.
    ASSERT_EQ(chmod("404.html", 0200), 0);
    as_ordinary_user(root_.path(), [] {
        Conn c;
        std::string path = "/nothing";
        EXPECT_EQ(response_http(c.bev(), "GET", path.data()), -1);
        EXPECT_EQ(c.take(),
                  "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
                  "Content-Length:0\r\nConnection: close\r\n\r\n");
    });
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

// The request line's split against the scan format it stands for, on texts made to
// cross each field's width, blanks of every kind between and before tokens, and
// tokens that are missing.
TEST(split_request, AgreesWithTheScanFormat) {
    auto check = [](const std::string &text) {
        RequestLine want{}, got; // the scan format leaves a field it does not reach
        sscanf(text.c_str(), "%49[^ ] %4095[^ ] %31[^ \r\n]", want.method, want.path,
               want.protocol);
        split_request(text.c_str(), &got);
        EXPECT_STREQ(got.method, want.method) << testing::PrintToString(text);
        EXPECT_STREQ(got.path, want.path) << testing::PrintToString(text);
        EXPECT_STREQ(got.protocol, want.protocol) << testing::PrintToString(text);
    };
    const std::string cases[] = {
        "",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /",
        "GET",
        " GET / HTTP/1.1",
        "GET  \t/a\tb \r\n HTTP/1.0\r\n",
        "GET /\r\n",
        "GET / \r\n\r\n",
        "GET / HTTP/1.1\tX\r\n",
        "G\x80T /\xc2\x9f HTTP/1.1",
        std::string(60, 'M') + " /p HTTP/1.1",
        std::string(49, 'M') + " " + std::string(5000, 'p') + " HTTP/1.1",
        "GET " + std::string(4095, 'p') + "HTTP/1.1",
        "GET / " + std::string(40, 'V') + "\r\n",
        std::string("GET\0/ HTTP/1.1", 14),
    };
    for (const std::string &text : cases)
        check(text);

    std::mt19937 random(7);
    const char bytes[] = {' ', '\t', '\r', '\n', '\v', '\f', 'A', '/', '\x80'};
    const size_t runs[] = {1, 3, 31, 32, 49, 50, 4095, 4096};
    for (int i = 0; i < 3000; i++) {
        std::string text;
        for (int piece = random() % 8; piece > 0; piece--)
            text.append(runs[random() % std::size(runs)] - random() % 2,
                        bytes[random() % std::size(bytes)]);
        check(text);
    }
}

} // namespace
