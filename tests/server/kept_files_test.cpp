// Small files' bytes kept across requests: a kept file is served without a descriptor
// (so the answers given with none left show what is kept), every change to the file
// or to what its name leads to is served at once, HEAD and ranges come out as from
// the file, only a file whose times have settled is kept, kept bytes are trusted for
// a second, and the bound drops the file served least recently. Each test runs on a
// driven clock, which moves only when the test moves it.
#include "fixture.h"

#include <sys/resource.h>

namespace {

class kept_files : public SiteTest {
  public:
    void let_times_settle() { ::let_times_settle(clock); }
    TestClock clock;
};

const std::string unavailable = head(503, "Service Unavailable", "text/html", 0);

// The answer to `method` `target` (with `headers`, each "Name: value\r\n").
std::string serve(const std::string &target, const char *method = "GET",
                  const std::string &headers = "") {
    Conn c;
    std::string path = target;
    const std::string request =
        std::string(method) + " " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
    answer_request(c.bev(), make_request(method, path.data(), request.data(), request.size()));
    return c.take();
}

// The same with no descriptor left to open anything: only kept bytes can be served,
// anything else gets the 503.
std::string serve_without_descriptors(const std::string &target, const char *method = "GET",
                                      const std::string &headers = "") {
    Conn c;
    std::string path = target;
    const std::string request =
        std::string(method) + " " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
    rlimit old;
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(open_fd_count() + 8);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    answer_request(c.bev(), make_request(method, path.data(), request.data(), request.size()));
    for (int fd : held)
        close(fd);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    return c.take();
}

// What keeping `path` turns on, for a failure's message: its times and the clock's.
std::string times_of(const std::string &path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        return path + ": no status";
    return path + ": modified " + std::to_string(sb.st_mtim.tv_sec) + ", changed " +
           std::to_string(sb.st_ctim.tv_sec) + ", now " + std::to_string(wall_seconds());
}

const std::string not_found =
    "HTTP/1.1 404 File Not Found\r\nContent-Type:text/html; charset=utf-8\r\n"
    "Content-Length:18\r\nConnection: close\r\n\r\n"
    "<h1>not here</h1>\n";

// A file served once is kept; whatever then happens to it, or to what its name leads
// to, its next answer is what an open would find now. Each case has a file of its own,
// made before the times settle, and first shows that its bytes are kept.
TEST_F(kept_files, KeptBytesNeverOutliveAChange) {
    write("404.html", "<h1>not here</h1>\n");
    struct Row {
        const char *what;
        std::string name;
        std::function<void(SiteTest &t, const std::string &name)> change;
        std::string answer; // after the change
    } rows[] = {
        {"rewritten in place with as many bytes", "same-size",
         [](SiteTest &t, const std::string &n) { t.write(n, "second\n"); }, ok(plain, "second\n")},
        {"rewritten in place, its times put back", "times-back",
         [](SiteTest &t, const std::string &n) {
             struct stat sb;
             ASSERT_EQ(stat(n.c_str(), &sb), 0);
             t.write(n, "second\n");
             timespec ts[2] = {sb.st_atim, sb.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, n.c_str(), ts, 0), 0);
         },
         ok(plain, "second\n")},
        {"replaced by a rename with as many bytes", "renamed",
         [](SiteTest &t, const std::string &n) {
             t.write(n + ".new", "second\n");
             ASSERT_EQ(rename((n + ".new").c_str(), n.c_str()), 0);
         },
         ok(plain, "second\n")},
        {"replaced by a settled file of the same size", "spare",
         [](SiteTest &, const std::string &n) {
             ASSERT_EQ(rename((n + ".spare").c_str(), n.c_str()), 0);
         },
         ok(plain, "spare!\n")},
        {"its link switched to a settled file of the same size", "link",
         [](SiteTest &, const std::string &n) {
             ASSERT_EQ(unlink(n.c_str()), 0);
             ASSERT_EQ(symlink((n + ".spare").c_str(), n.c_str()), 0);
         },
         ok(plain, "spare!\n")},
        {"grown past what is kept", "grown",
         [](SiteTest &t, const std::string &n) { t.write(n, pattern(20000)); },
         ok(plain, pattern(20000))},
        {"removed", "removed",
         [](SiteTest &, const std::string &n) { ASSERT_EQ(unlink(n.c_str()), 0); }, not_found},
        {"replaced by a named pipe", "pipe",
         [](SiteTest &, const std::string &n) {
             ASSERT_EQ(unlink(n.c_str()), 0);
             ASSERT_EQ(mkfifo(n.c_str(), 0644), 0);
         },
         not_found},
        {"replaced by a link to a device", "device",
         [](SiteTest &, const std::string &n) {
             ASSERT_EQ(unlink(n.c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", n.c_str()), 0);
         },
         not_found},
        {"replaced by a folder", "folder",
         [](SiteTest &, const std::string &n) {
             ASSERT_EQ(unlink(n.c_str()), 0);
             ASSERT_EQ(mkdir(n.c_str(), 0755), 0);
         },
         head_with(301, "Moved Permanently", "text/html", 0, "Location: /folder/\r\n")},
    };
    for (const Row &row : rows) {
        write(row.name, "first!\n");
        write(row.name + ".spare", "spare!\n");
    }
    // The link case starts as a link to a file of its own.
    ASSERT_EQ(rename("link", "link.first"), 0);
    ASSERT_EQ(symlink("link.first", "link"), 0);
    let_times_settle();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string target = "/" + row.name;
        ASSERT_EQ(serve(target), ok(plain, "first!\n"));
        EXPECT_EQ(serve_without_descriptors(target), ok(plain, "first!\n"))
            << "not kept; " << times_of(row.name);
        row.change(*this, row.name);
        EXPECT_EQ(serve(target), row.answer);
        EXPECT_EQ(serve(target), row.answer) << "served again";
    }
}

// A kept file is served from its bytes exactly as a file of the same bytes that is not
// kept: whole, as a head alone, and in parts; a range past its end gets the 416. What
// is not kept (a file whose times have not settled, a name that is missing) still
// gets the 503 when no descriptor is left.
TEST_F(kept_files, KeptBytesAreServedAsTheFileIs) {
    const std::string bytes = pattern(3000);
    write("page.html", bytes);
    write("404.html", "<h1>not here</h1>\n");
    let_times_settle();
    // Never kept while the test runs: its times are the clock's.
    const std::string twin = write("twin.html", bytes);
    const timespec now[2] = {{wall_seconds(), 0}, {wall_seconds(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, twin.c_str(), now, 0), 0);
    ASSERT_EQ(serve("/page.html"), ok(html, bytes));
    struct Row {
        const char *what, *method, *headers;
    } rows[] = {
        {"whole", "GET", ""},
        {"head", "HEAD", ""},
        {"first bytes", "GET", "Range: bytes=0-99\r\n"},
        {"middle", "GET", "Range: bytes=1000-1999\r\n"},
        {"last bytes", "GET", "Range: bytes=-10\r\n"},
        {"to the end", "GET", "Range: bytes=2990-\r\n"},
        {"past the end", "GET", "Range: bytes=5000-\r\n"},
        {"head of a part", "HEAD", "Range: bytes=5-9\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string from_file = serve("/twin.html", row.method, row.headers);
        ASSERT_EQ(from_file.rfind("HTTP/1.1 ", 0), 0u) << from_file;
        EXPECT_EQ(serve_without_descriptors("/page.html", row.method, row.headers), from_file);
    }
    // A lookup that fails for want of a descriptor is answered 503 as ever, kept 404
    // page or not.
    ASSERT_EQ(serve("/missing"), not_found);
    EXPECT_EQ(serve_without_descriptors("/missing"), unavailable);
    EXPECT_EQ(serve_without_descriptors("/twin.html"), unavailable);
}

// A file changed within moments of being served, as a file being written is, is never
// kept: rewritten in place with as many bytes, even with its modification time put
// back, its next answer has the new bytes, although the clock may not have moved.
TEST_F(kept_files, FileChangedWithinTheSecondIsServedAsItIsNow) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        write("now.txt", "first!\n");
        struct stat sb;
        ASSERT_EQ(stat("now.txt", &sb), 0);
        ASSERT_EQ(serve("/now.txt"), ok(plain, "first!\n"));
        write("now.txt", "second\n");
        timespec ts[2] = {sb.st_atim, sb.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, "now.txt", ts, 0), 0);
        EXPECT_EQ(serve("/now.txt"), ok(plain, "second\n"));
    }
}

// A file is kept only once its times lie settled_seconds whole seconds back: one
// changed in the last settled_seconds could change again with times that show
// nothing. Each case has a file of its own, changed after the clock passed the moment
// of the case before; the file kept shows in the answer given with no descriptor left.
TEST_F(kept_files, FileIsKeptOnlyOnceItsTimesHaveSettled) {
    for (const SettleRow &row : settle_rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "f" + std::to_string(row.back);
        write(name, "file\n");
        settle_by(clock, name, row.back);
        ASSERT_EQ(serve("/" + name), ok(plain, "file\n"));
        EXPECT_EQ(serve_without_descriptors("/" + name),
                  row.kept ? ok(plain, "file\n") : unavailable)
            << times_of(name);
    }
}

// Kept bytes are trusted for a second after they were read, changed file or not, and
// not a moment longer: from then on the file is opened again (so with no descriptor
// left it gets the 503), and once read it is kept again. Each case reads the file
// afresh, after the bytes read before have run out.
TEST_F(kept_files, KeptBytesRunOutAfterASecond) {
    write("hot.txt", "hot\n");
    let_times_settle();
    const int64_t second = DrivenClock::second_ns;
    struct Row {
        const char *what;
        int64_t after; // nanoseconds from the read
        bool trusted;
    } rows[] = {
        {"at once", 0, true},
        {"after 0.99 s", second / 100 * 99, true},
        {"a nanosecond short of the second", second - 1, true},
        {"after the second", second, false},
        {"long after", 60 * second, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clock.advance(3600 * second); // what was read before has long run out
        ASSERT_EQ(serve("/hot.txt"), ok(plain, "hot\n"));
        clock.advance(row.after);
        EXPECT_EQ(serve_without_descriptors("/hot.txt"),
                  row.trusted ? ok(plain, "hot\n") : unavailable);
    }
    EXPECT_EQ(serve("/hot.txt"), ok(plain, "hot\n"));
    EXPECT_EQ(serve_without_descriptors("/hot.txt"), ok(plain, "hot\n")) << "not kept again";
}

// At most kept_files_max files are kept, and at most kept_bytes_max bytes of them;
// making room drops the file served least recently, not the one kept first.
TEST_F(kept_files, BoundDropsTheFileServedLeastRecently) {
    const size_t many = kept_files_max + 1;
    for (size_t i = 0; i < many; i++)
        write("n/" + std::to_string(i), std::to_string(i));
    const size_t full = kept_bytes_max / small_body_max + 1;
    for (size_t i = 0; i < full; i++)
        write("b/" + std::to_string(i), std::string(small_body_max, char('a' + i % 26)));
    let_times_settle();
    auto small = [](size_t i) { return "/n/" + std::to_string(i); };
    // All but the last fill the count; the first, served again, is the newest.
    for (size_t i = 0; i + 1 < many; i++)
        ASSERT_EQ(serve(small(i)), ok(plain, std::to_string(i)));
    ASSERT_EQ(serve(small(0)), ok(plain, "0"));
    ASSERT_EQ(serve(small(many - 1)), ok(plain, std::to_string(many - 1)));
    EXPECT_EQ(serve_without_descriptors(small(0)), ok(plain, "0"));
    EXPECT_EQ(serve_without_descriptors(small(1)), unavailable) << "the least recent is kept";
    EXPECT_EQ(serve_without_descriptors(small(2)), ok(plain, "2"));
    EXPECT_EQ(serve_without_descriptors(small(many - 1)), ok(plain, std::to_string(many - 1)));

    // Full bodies: one more than the bytes allow.
    auto big = [](size_t i) { return "/b/" + std::to_string(i); };
    auto body = [](size_t i) { return ok(plain, std::string(small_body_max, char('a' + i % 26))); };
    for (size_t i = 0; i < full; i++)
        ASSERT_EQ(serve(big(i)), body(i));
    EXPECT_EQ(serve_without_descriptors(big(0)), unavailable) << "more bytes kept than allowed";
    for (size_t i = 1; i < full; i++)
        ASSERT_EQ(serve_without_descriptors(big(i)), body(i)) << i;
}

// Permissions do not bind root, so this runs as an ordinary user, who keeps the file
// and then makes it unreadable: the next answer is the 404 an open gives, and once
// it is readable again the file is served.
TEST_F(kept_files, UnreadableKeptFileIsNotServed) {
    write("404.html", "<h1>not here</h1>\n");
    const std::string secret = write("secret.txt", "secret\n");
    if (running_as_root()) {
        ASSERT_EQ(chown(secret.c_str(), 65534, 65534), 0);
    }
    let_times_settle();
    as_ordinary_user(root_.path(), [&] {
        ASSERT_EQ(serve("/secret.txt"), ok(plain, "secret\n"));
        ASSERT_EQ(serve_without_descriptors("/secret.txt"), ok(plain, "secret\n")) << "not kept";
        ASSERT_EQ(chmod("secret.txt", 0200), 0);
        EXPECT_EQ(serve("/secret.txt"), not_found);
        EXPECT_EQ(serve_without_descriptors("/secret.txt"), unavailable);
        ASSERT_EQ(chmod("secret.txt", 0644), 0);
        EXPECT_EQ(serve("/secret.txt"), ok(plain, "secret\n"));
    });
}

} // namespace
