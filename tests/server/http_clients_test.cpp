// End-to-end tests of the HTTP that real clients speak to pagewell: HEAD, other
// methods, queries, folder redirects and resumed or split downloads, with curl, wget,
// aria2c and Python's http.client against the real binary on a loopback port. Each
// client runs under a time-out of its own, long enough that only a hang reaches it,
// so that a missing answer shows as its failure, and is killed a while after it.
#include "net.h"
#include "proc.h"
#include "server.h"
#include "tmpdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace testsup;
namespace fs = std::filesystem;

namespace {

const std::string bin = PAGEWELL_BIN;

// The clients' own time-out, in seconds, and how long a client may run before it is
// killed.
constexpr const char *client_timeout = "30";
constexpr auto killed_after = 60s;

// Bytes that show a piece lost, repeated or out of place: every 4 KiB block differs.
std::string download_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + i / 4096 * 7 + (i >> 20)) & 0xff);
    return s;
}

// The served folder: a small file, a stylesheet, a subfolder, the 404 page and a
// 50 MiB file to download in pieces.
struct Site {
    TempDir dir;
    std::string large = download_bytes(50 << 20);
    Site() {
        dir.write("hello.txt", "hello, world\n");
        dir.write("style.css", "p { color: red }\n");
        dir.write("sub/inner.txt", "inner\n");
        dir.write("404.html", "<p>nothing here</p>\n");
        dir.write("large.bin", large);
    }
};

// "" for equal contents, else where they differ: 50 MiB are not printed.
std::string compare_to(const std::string &path, const std::string &want) {
    const std::string got = read_file(path);
    if (got == want)
        return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
           ", first different at " + std::to_string(at);
}

std::vector<std::string> curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "curl", "-s", "--noproxy", "*"};
    argv.insert(argv.end(), {"--max-time", client_timeout});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// curl -I asks with HEAD and returns as soon as the header block has come, with the
// length that GET gives; it and the Python client's HEAD and POST are answered at
// once, as a query or a folder without its slash is.
TEST(HttpClients, HeadPostQueryAndRedirectAreAnsweredAtOnce) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    for (const std::string path : {"/hello.txt", "/sub/", "/missing.txt"}) {
        RunResult head = run(curl({"-I", s.url(path.substr(1))}), "", "", killed_after);
        ASSERT_EQ(head.status, 0) << path << ": " << head.err;
        RunResult get =
            run(curl({"-D", "-", "-o", "/dev/null", s.url(path.substr(1))}), "", "", killed_after);
        ASSERT_EQ(get.status, 0) << path << ": " << get.err;
        EXPECT_EQ(head.out, get.out) << path;
        EXPECT_NE(head.out.find("Content-Length:"), std::string::npos) << head.out;
    }

    RunResult query = run(curl({s.url("style.css?v=2")}), "", "", killed_after);
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "p { color: red }\n");
    RunResult followed =
        run(curl({"-L", "-w", "\n%{url_effective} %{http_code}", s.url("sub?x=1")}), "", "",
            killed_after);
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_NE(followed.out.find("<a href=\"inner.txt\">inner.txt</a>"), std::string::npos)
        << followed.out;
    EXPECT_TRUE(followed.out.ends_with("\n" + s.url("sub/?x=1") + " 200")) << followed.out;

    RunResult python =
        run({"/usr/bin/env", "python3", "-c",
             "import sys, http.client\n"
             "for method, path, body in (('HEAD', '/hello.txt', None), ('HEAD', '/sub', None),\n"
             "                           ('POST', '/hello.txt', b'a=1&b=2')):\n"
             "    c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]),\n"
             "                                   timeout=int(sys.argv[2]))\n"
             "    c.request(method, path, body=body)\n"
             "    r = c.getresponse()\n"
             "    print(method, path, r.status, r.getheader('Content-Length'),\n"
             "          r.getheader('Location'), len(r.read()))\n",
             std::to_string(s.port), client_timeout},
            "", "", killed_after);
    EXPECT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(python.out, "HEAD /hello.txt 200 13 None 0\n"
                          "HEAD /sub 301 0 /sub/ 0\n"
                          "POST /hello.txt 501 0 None 0\n");
    s.stop();
}

// A half-downloaded large file is resumed by curl -C -, wget -c and aria2c -c, and
// aria2c fetches it over four connections at once; each ends with the file byte for
// byte and reports no error.
TEST(HttpClients, DownloadsAreResumedAndSplitByteForByte) {
    Site site;
    Server s(bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    const std::string url = s.url("large.bin");
    const std::string half = site.large.substr(0, site.large.size() / 2 + 12345);
    const std::string timeout = std::string("--timeout=") + client_timeout;
    struct Case {
        const char *name;
        bool partial;                  // starts from the half-downloaded file
        std::vector<std::string> argv; // "OUT" is the file downloaded into
    } cases[] = {
        {"curl -C -", true, curl({"-f", "-C", "-", "-o", "OUT", url})},
        {"wget -c",
         true,
         {"/usr/bin/env", "wget", "-q", "--no-proxy", "--tries=1", timeout, "-c", "-O", "OUT",
          url}},
        {"aria2c -c",
         true,
         {"/usr/bin/env", "aria2c", "--no-conf", "-q", timeout, "--max-tries=1",
          "--allow-overwrite=false", "--auto-file-renaming=false", "-c", "-d", "DIR", "-o", "NAME",
          url}},
        {"aria2c -x4 -s4",
         false,
         {"/usr/bin/env", "aria2c", "--no-conf", "--console-log-level=warn", "--summary-interval=0",
          timeout, "--max-tries=1", "-x4", "-s4", "--min-split-size=1M", "-d", "DIR", "-o", "NAME",
          url}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        const std::string file = out / "large.bin";
        if (c.partial)
            out.write("large.bin", half);
        std::vector<std::string> argv = c.argv;
        for (std::string &arg : argv)
            arg = arg == "OUT"    ? file
                  : arg == "DIR"  ? out.path()
                  : arg == "NAME" ? "large.bin"
                                  : arg;
        RunResult r = run(argv, "", out.path(), killed_after);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(compare_to(file, site.large), "");
        for (const char *bad : {"ERROR", "Invalid range header", "WARN", "error"}) {
            EXPECT_EQ(r.out.find(bad), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;
        }
    }
    std::string trace = s.stop();
    // curl and wget asked for the rest of the file, aria2c -c for the rest from a
    // piece's start, and the split download for its pieces.
    EXPECT_EQ(count(trace, "Range: bytes=" + std::to_string(half.size()) + "-"), 2u);
    EXPECT_GE(count(trace, "Range: bytes="), 6u);
}

// wget -r follows the listings down the tree and copies every file, those of a folder
// reached through a link too, listed as a folder like any other: the mirror is the
// tree, with the link's folder a folder of its own, and no listing page saved where a
// file should be. A dangling link stays a file row: its 404 is the one error.
TEST(HttpClients, MirrorCopiesFoldersReachedThroughLinks) {
    TempDir site;
    site.write("top.txt", "top\n");
    for (int i = 1; i <= 12; i++)
        site.write("sub/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    site.write("sub/deep/leaf.txt", "leaf\n");
    ASSERT_EQ(symlink("sub", (site / "linked").c_str()), 0);
    ASSERT_EQ(symlink("missing", (site / "dangling").c_str()), 0);
    Server s(bin, site.path());
    ASSERT_TRUE(s.ready);
    TempDir out;
    RunResult r = run({"/usr/bin/env", "wget", "-q", "--no-proxy", "--tries=1",
                       std::string("--timeout=") + client_timeout, "-r", "-np", "-nH", "-R",
                       "index.html*", "-P", out.path(), s.url("")},
                      "", out.path(), killed_after);
    EXPECT_EQ(r.status, 8) << r.err; // 8: the server answered an error (the dangling link)
    for (const std::string folder : {"sub", "linked"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_directory(out / folder));
        for (int i = 1; i <= 12; i++) {
            const std::string name = folder + "/f" + std::to_string(i) + ".txt";
            EXPECT_EQ(read_file(out / name), std::to_string(i) + "\n") << name;
        }
        EXPECT_EQ(read_file(out / (folder + "/deep/leaf.txt")), "leaf\n");
    }
    EXPECT_EQ(read_file(out / "top.txt"), "top\n");
    EXPECT_FALSE(fs::exists(out / "dangling"));
    s.stop();
}

} // namespace
