// Body files served again as they are now, whatever happened to them in between.
#include "fixture.h"

namespace {

using body = SiteTest;

// A small file served again is read as it is now, whatever happened to it since:
// rewritten in place, replaced by a rename, its mode changed, grown past what is
// copied, shrunk back, removed, made a folder. Descriptors kept for files stay few.
TEST_F(body, FileServedAgainIsServedAsItIsNow) {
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

} // namespace
