// End-to-end tests of pagewell with the clients people browse and copy a published
// folder with: headless Chromium, which loads the listings and follows their links,
// and wget, which mirrors the whole tree. The server runs on a free loopback port over
// a fixture tree with the names that a listing must encode and escape.
#include "chromium.h"
#include "net.h"
#include "proc.h"
#include "server.h"
#include "tmpdir.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <unistd.h>

using namespace testsup;
namespace fs = std::filesystem;

namespace {

const std::string server_bin = PAGEWELL_BIN;
const std::string output_dir = OUTPUT_DIR;

constexpr char heading_label[] = "当前目录：";

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "" for equal texts, else where they first part: large bodies are not printed whole.
std::string difference(const std::string &got, const std::string &want) {
    if (got == want)
        return "";
    size_t at =
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin())
            .first -
        got.begin();
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
           ", first different at byte " + std::to_string(at);
}

// Text that spans many segments on the wire, with characters that HTML must escape.
std::string long_text() {
    std::string text;
    for (int i = 0; text.size() < (256 << 10); i++)
        text += "line " + std::to_string(i) + ": caf\u00e9 & <b>not bold</b> > \"q\" 'a'\t日記\n";
    return text;
}

// Bytes of every value, as an image or a download holds them.
std::string binary_bytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
    return bytes;
}

// The published tree: nested folders, names with a space, UTF-8 bytes, "&" and "<",
// a leading "#", and a symbolic link to a folder. The 404 page is written in the form
// the browser serializes it back in.
struct Site {
    TempDir dir;

    Site() {
        dir.write("404.html", "<html><head></head><body><p>nothing here</p></body></html>");
        dir.write("#notes.txt", "a name that starts a fragment in a URL\n");
        dir.write("Q&A <notes>.txt", "questions & answers <in> a file\n");
        dir.write("my report.txt", long_text());
        dir.write("日記.txt", "今日は晴れ。\n");
        dir.write("docs/guide.html", "<html><body><p>the guide</p></body></html>\n");
        dir.write("docs/pixel.png", binary_bytes(70000));
        dir.write("docs/deep/deeper/leaf.txt", "three levels down\n");
        dir.write("données/été.txt", "soleil\n");
        fs::create_directory_symlink("docs", dir / "latest");
    }
};

// Text of serialized DOM with the character references that the browser writes
// turned back into characters.
std::string unescape(const std::string &html) {
    struct Ref {
        const char *ref, *text;
    };
    static constexpr Ref refs[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\u00a0"}};
    std::string text;
    for (size_t i = 0; i < html.size();) {
        const Ref *hit = nullptr;
        for (const Ref &r : refs)
            if (html.compare(i, strlen(r.ref), r.ref) == 0)
                hit = &r;
        text += hit != nullptr ? hit->text : html.substr(i, 1);
        i += hit != nullptr ? strlen(hit->ref) : 1;
    }
    return text;
}

std::string percent_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// What lies between the first `open` and the following `close`; nullopt if absent.
std::optional<std::string> between(const std::string &s, const std::string &open,
                                   const std::string &close) {
    size_t from = s.find(open);
    if (from == std::string::npos)
        return std::nullopt;
    from += open.size();
    size_t to = s.find(close, from);
    if (to == std::string::npos)
        return std::nullopt;
    return s.substr(from, to - from);
}

// A listing as the browser rendered it: its heading and, per table row, the link
// target and the link's serialized content.
struct Listing {
    std::optional<std::string> heading;
    std::vector<std::pair<std::string, std::string>> rows;
};

Listing read_listing(const std::string &dom) {
    Listing l;
    l.heading = between(dom, "<h1>", "</h1>");
    static const std::regex row("<tr><td><a href=\"([^\"]*)\">(.*?)</a></td>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), row), end; it != end; ++it)
        l.rows.emplace_back(unescape((*it)[1].str()), (*it)[2].str());
    return l;
}

// A folder's entry names as a listing holds them: with "." and "..", in byte order.
std::vector<std::string> names_on_disk(const std::string &dir) {
    std::vector<std::string> names{".", ".."};
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Checks that a rendered listing shows the heading for `resource` and one row per
// entry of the folder, each named as on disk, as text and not as markup.
void expect_listing_of(const std::string &dom, const std::string &dir, const std::string &resource,
                       const std::string &what) {
    Listing l = read_listing(dom);
    EXPECT_EQ(l.heading, std::optional<std::string>(heading_label + resource)) << what;
    std::vector<std::string> shown;
    for (const auto &[href, content] : l.rows) {
        // Markup that leaked out of a name would be an element in the DOM.
        EXPECT_EQ(content.find('<'), std::string::npos) << what << ": " << content;
        std::string text = unescape(content);
        if (!text.empty() && text.back() == '/')
            text.pop_back();
        shown.push_back(text);
    }
    EXPECT_EQ(shown, names_on_disk(dir)) << what;
}

// The page that the browser shows for a plain text file: its text in a <pre>.
std::optional<std::string> pre_text(const std::string &dom) {
    auto inner = between(dom, "<pre", "</pre>");
    if (!inner)
        return std::nullopt;
    size_t tag_end = inner->find('>');
    return unescape(inner->substr(tag_end + 1));
}

// --- Browsing ---------------------------------------------------------------------

TEST(Browser, RootListingShowsEveryNameAsOnDisk) {
    Site site;
    Server s(server_bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    std::string dom = dump_doms({s.url()})[0];
    expect_listing_of(dom, site.dir.path(), "./", "root listing");

    // Folders carry a slash, and so do links to folders; other links none, and each
    // link names its own entry.
    for (const auto &[href, content] : read_listing(dom).rows) {
        std::string text = unescape(content);
        EXPECT_EQ(percent_decode(href), text) << "link target of " << text;
        std::string name = ends_with(text, "/") ? text.substr(0, text.size() - 1) : text;
        bool folder = fs::is_directory(fs::status(site.dir / name));
        EXPECT_EQ(ends_with(text, "/"), folder) << text;
    }
    s.stop();
}

TEST(Browser, EveryLinkReachesItsFileOrListing) {
    Site site;
    Server s(server_bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    Listing root = read_listing(dump_doms({s.url()})[0]);
    ASSERT_FALSE(root.rows.empty());

    std::vector<std::string> urls;
    for (const auto &row : root.rows)
        urls.push_back(s.url(row.first));
    std::vector<std::string> doms = dump_doms(urls);

    for (size_t i = 0; i < root.rows.size(); i++) {
        const std::string &href = root.rows[i].first;
        const std::string &dom = doms[i];
        // The browser resolves ./ and ../ of the root to the root itself.
        std::string resource = href == "./" || href == "../" ? "./" : percent_decode(href);
        std::string path = site.dir / resource;
        if (fs::is_directory(path)) {
            // A link to a folder, without the slash, is redirected into it.
            expect_listing_of(dom, path, ends_with(resource, "/") ? resource : resource + "/",
                              href);
        } else if (ends_with(resource, ".txt")) {
            auto text = pre_text(dom);
            ASSERT_TRUE(text.has_value()) << href << ": no <pre> in\n" << tail(dom);
            EXPECT_EQ(difference(*text, testsup::read_file(path)), "") << href;
        } else if (ends_with(resource, ".html")) {
            EXPECT_NE(dom.find(testsup::read_file(path)), std::string::npos) << href << ":\n"
                                                                             << dom;
        } else {
            ADD_FAILURE() << "the fixture has an entry of no known kind: " << href;
        }
    }
    s.stop();
}

TEST(Browser, ScreenshotOfRootListing) {
    Site site;
    Server s(server_bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    fs::create_directories(output_dir);
    const std::string shot = output_dir + "/root-listing.png";
    fs::remove(shot);
    BrowserRun run = run_browsers({{"--window-size=1024,768", "--screenshot=" + shot, s.url()}})[0];
    EXPECT_EQ(run.status, 0) << tail(run.err);
    // A PNG of the window's size: the signature, then the IHDR chunk's width and height.
    std::string png = testsup::read_file(shot);
    ASSERT_GE(png.size(), 24u) << shot;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x04\x00\0\0\x03\x00", 8));
    std::printf("screenshot of the root listing: %s\n", shot.c_str());
    s.stop();
}

// --- Mirroring --------------------------------------------------------------------

TEST(Mirror, WgetCopiesEveryFileByteForByte) {
    Site site;
    Server s(server_bin, site.dir.path());
    ASSERT_TRUE(s.ready);
    TempDir copy;
    // One try and a read time-out that only a hang reaches: an answer that stalls fails
    // the run instead of being retried.
    RunResult wget =
        run({"/usr/bin/env", "LC_ALL=C", "wget", "--no-verbose", "--output-file=" + copy / "log",
             "--no-proxy", "--tries=1", "--timeout=30", "--recursive", "--no-parent",
             // A listing is kept as a file of the folder's name; with its extension
             // it leaves the folder's name free for the folder's own files.
             "--adjust-extension", "--no-host-directories", "--directory-prefix=" + copy / "site",
             s.url()},
            "", "", 60s);
    std::string log = testsup::read_file(copy / "log");
    // 8 is wget's status for answers with an error status; which ones is checked below.
    ASSERT_TRUE(wget.status == 0 || wget.status == 8) << "status " << wget.status << "\n" << log;

    // wget asks for robots.txt, which is not there; every other link must be found.
    static const std::regex not_found("http://[^/]+/([^\n]*):\n[^\n]* ERROR 404");
    for (std::sregex_iterator it(log.begin(), log.end(), not_found), end; it != end; ++it)
        EXPECT_EQ((*it)[1].str(), "robots.txt") << "404 for a listed entry\n" << log;
    EXPECT_EQ(count(log, "ERROR"), count(log, "ERROR 404")) << log;

    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(site.dir.path())) {
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        std::string rel = fs::relative(e.path(), site.dir.path()).string();
        std::string mirrored = copy / ("site/" + rel);
        EXPECT_TRUE(fs::is_regular_file(mirrored)) << rel << " is missing\n" << log;
        EXPECT_EQ(difference(testsup::read_file(mirrored), testsup::read_file(e.path().string())),
                  "")
            << rel;
        files++;
    }
    EXPECT_EQ(files, 9u); // all those that Site writes
    // A link to a folder is listed as a folder, so its files are copied under its name.
    for (const auto &e : fs::directory_iterator(site.dir / "docs")) {
        if (e.is_regular_file()) {
            EXPECT_TRUE(fs::is_regular_file(copy / "site/latest" / e.path().filename()))
                << "latest/" << e.path().filename().string() << " is missing\n"
                << log;
        }
    }
    s.stop();
}

} // namespace
