// The header block, the content-type table, file bodies and the 404 answer, queued
// on a bufferevent pair.
#include "fixture.h"
#include "proc.h"

namespace {

using answers = SiteTest;

// Pins the lookup from a name to its content type. The extension has to match whole and in the
// same case: "index.HTML" and "a.htmlx" both fall back to plain text. A dot in a folder name earns
// nothing either, since "page.js/readme" has ".js/readme" after its last dot, which is no listed
// extension. Names with no extension, the empty name included, still expect a type and not a null
// pointer.
TEST_F(answers, ContentTypeTable) {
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
        {"a.js", "text/javascript"},
        {"a.mjs", "text/javascript"},
        {"a.json", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.pdf", "application/pdf"},
        {"a.mp4", "video/mp4"},
        {"a.webm", "video/webm"},
        {"a.webp", "image/webp"},
        {"a.ico", "image/vnd.microsoft.icon"},
        {"a.woff", "font/woff"},
        {"a.woff2", "font/woff2"},
        {"a.wasm", "application/wasm"},
        {"a.xml", "application/xml"},
        {"a.csv", "text/csv"},
        {"a.zip", "application/zip"},
        {"a.tar", "application/x-tar"},
        // Only the last dot counts, and the table has no ".gz".
        {"archive.tar.gz", plain},
        {"x.gz", plain},
        {"a.JS", plain},
        {"a.json.txt", plain},
        {"page.js/readme", plain},
        {"page.html.bak", plain},
        {"notes.d/readme", plain},
        {"readme", plain},
        {"", plain},
        {"a.", plain},
        {".", plain},
        {"a.txt", plain},
        {"a.mp", plain},
        {"a.htmlx", plain},
        // As long as a listed extension and with its last letter, but not it.
        {"a.xtml", plain},
        {"a.pmg", plain},
    };
    for (const Row &row : rows) {
        const char *got = get_file_type(row.name);
        ASSERT_NE(got, nullptr) << row.name;
        EXPECT_STREQ(got, row.type) << row.name;
    }
}

// Compares the whole head byte for byte, so the missing space after "Content-Type:" and
// "Content-Length:" and the present one after "Connection:" are both part of what is pinned. The
// length 1 << 40 must come out as 1099511627776, which a length cut to 32 bits would turn into 0.
TEST_F(answers, SendHeaderExactBytes) {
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

// The extra text goes in verbatim between Content-Length and Connection, so each line in it has to
// bring its own CRLF. An empty string adds nothing, not even a blank line, which would end the
// head early.
TEST_F(answers, ExtraHeaderLinesGoBeforeTheConnectionLine) {
    struct Row {
        const char *lines;
        std::string bytes;
    } rows[] = {
        {"", "HTTP/1.1 301 Moved Permanently\r\nContent-Type:text/html\r\n"
             "Content-Length:0\r\nConnection: close\r\n\r\n"},
        {"Location: /docs/\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type:text/html\r\n"
         "Content-Length:0\r\nLocation: /docs/\r\nConnection: close\r\n\r\n"},
        {"A: 1\r\nB: 2\r\n", "HTTP/1.1 301 Moved Permanently\r\nContent-Type:text/html\r\n"
                             "Content-Length:0\r\nA: 1\r\nB: 2\r\nConnection: close\r\n\r\n"},
    };
    for (const Row &row : rows) {
        Conn c;
        send_header_lines(c.bev(), 301, "Moved Permanently", "text/html", 0, row.lines);
        EXPECT_EQ(c.take(), row.bytes) << row.lines;
    }
    // A line longer than any first guess of the head's size.
    const std::string location = "Location: /" + std::string(5000, 'a') + "/\r\n";
    Conn c;
    send_header_lines(c.bev(), 301, "Moved Permanently", "text/html", 0, location.c_str());
    // The added line is 5014 bytes long: 11 for "Location: /", 5000 letters and 3 for the closing
    // "/" and CRLF. A head cut at a fixed size would lose its end and fail this comparison.
    EXPECT_EQ(c.take(), head_with(301, "Moved Permanently", "text/html", 0, location));
}

// A body larger than those read before their head (small_body_max) is streamed from
// its file: exactly its length, whatever the file holds past it.
TEST_F(answers, SendFileQueuesExactlyItsLengthAndOwnsTheDescriptor) {
    const std::string bytes = pattern(small_body_max + 10);
    write("large.bin", bytes);
    // The smallest length above the limit. The file holds 9 bytes more than this, so the first row
    // asks for the whole file, the second must stop short of its end, and the third sends nothing.
    const int64_t over = small_body_max + 1;
    struct Row {
        int64_t len;
        std::string body;
    } rows[] = {{over + 9, bytes}, {over, bytes.substr(0, over)}, {0, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.len);
        // Opened anew for each row, because send_file_to_http takes the descriptor over; the test
        // itself does not close it.
        int fd = open("large.bin", O_RDONLY);
        ASSERT_GE(fd, 0);
        Conn c;
        EXPECT_EQ(send_file_to_http(fd, c.bev(), row.len), 0);
        EXPECT_EQ(c.take(), row.body);
        // Checked only after take() has run the loop, since the queued body may need the
        // descriptor until it has been delivered. The row of length 0 must give it up as well.
        EXPECT_FALSE(fd_is_open(fd)) << "descriptor still open once the body has gone";
    }
}

// The result is -1 even though a complete 404 answer has been queued, so callers can't read -1 as
// "nothing was sent". A 404.html that is missing, empty or not a regular file gives the same head
// with length 0. The named pipe has no writer, so a plain blocking open of it for reading would
// hang the test.
TEST_F(answers, NotFoundAnswerCarriesTheTrueSizeOf404Page) {
    const std::string head404 =
        "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n";
    const std::string empty_answer = head404 + "Content-Length:0\r\nConnection: close\r\n\r\n";
    struct Row {
        const char *what;
        void (*make)(SiteTest &);
        std::string answer;
    } rows[] = {
        {"missing", [](SiteTest &) {}, empty_answer},
        {"a page", [](SiteTest &t) { t.write("404.html", "<h1>gone</h1>\n"); },
         head404 + "Content-Length:14\r\nConnection: close\r\n\r\n<h1>gone</h1>\n"},
        {"a page of 4097 bytes", [](SiteTest &t) { t.write("404.html", pattern(4097)); },
         head404 + "Content-Length:4097\r\nConnection: close\r\n\r\n" + pattern(4097)},
        {"empty", [](SiteTest &t) { t.write("404.html", ""); }, empty_answer},
        {"a folder", [](SiteTest &) { fs::create_directory("404.html"); }, empty_answer},
        {"a named pipe", [](SiteTest &) { ASSERT_EQ(mkfifo("404.html", 0644), 0); }, empty_answer},
        {"a dangling link", [](SiteTest &) { ASSERT_EQ(symlink("nowhere", "404.html"), 0); },
         empty_answer},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears whatever the previous row left, be it file, folder, pipe or link; mkfifo and
        // symlink fail when the name is already taken.
        fs::remove_all("404.html");
        row.make(*this);
        // Counted once the row's page exists and outside the scope of each Conn, so a difference
        // at the end is a descriptor that answering left open.
        const int fds = open_fd_count();
        // Asked twice, so that anything kept from the first answer must not change the second.
        for (int again = 0; again < 2; again++) {
            Conn c;
            // response_http is handed a writable buffer, so each round gets a fresh copy of the
            // path.
            std::string path = "/nothing.txt";
            EXPECT_EQ(response_http(c.bev(), "GET", path.data()), -1) << again;
            EXPECT_EQ(c.take(), row.answer) << again;
        }
        EXPECT_EQ(open_fd_count(), fds);
    }
}

// A small body is read before its head is written, so that the head carries what was
// read: a kernel settings file that reports 4096 bytes but holds a few.
TEST_F(answers, SmallBodyLengthIsWhatWasRead) {
    const char *settings = "/sys/devices/system/cpu/online";
    struct stat sb;
    if (stat(settings, &sb) != 0 || sb.st_size != 4096)
        GTEST_SKIP() << settings << " is not here, or reports no size of 4096";
    const std::string holds = testsup::read_file(settings);
    // If the file really held 4096 bytes, the reported size and the size read would agree and the
    // test would prove nothing.
    ASSERT_LT(holds.size(), 4096u);
    // The link has no extension, so the answer is expected as plain text; its body is that of the
    // file it points to.
    ASSERT_EQ(symlink(settings, "online"), 0);
    Conn c;
    std::string path = "/online";
    EXPECT_EQ(response_http(c.bev(), "GET", path.data()), 0);
    EXPECT_EQ(c.take(), ok(plain, holds));
}

} // namespace
