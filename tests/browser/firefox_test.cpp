// End-to-end test of pagewell with headless Firefox ESR, driven over Marionette: a
// listing whose links lead on, and a page that loads a module script and its
// import, an SVG image, and a video that it seeks in to its middle (byte ranges).
#include "firefox.h"
#include "media.h"
#include "server.h"
#include "tmpdir.h"

#include <gtest/gtest.h>
#include <thread>

using namespace testsup;

namespace {

const std::string server_bin = PAGEWELL_BIN;

// The paragraphs start as "no ..." and are overwritten by the handler or module concerned, so a
// text left over tells which part did not finish. The handlers reach elements through their ids,
// which browsers expose as global names. For the 30 s clip, middle is about 15, and the seek may
// land less than 0.2 from it.
constexpr char page[] = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="app.mjs"></script>
</head><body>
<p id="module">no module</p><p id="image">no image</p><p id="media">no media</p>
<img src="mark.svg" onload="image.textContent = 'image ' + this.naturalWidth + 'x' + this.naturalHeight"
     onerror="image.textContent = 'image error'">
<video id="clip" preload="auto" muted src="clip.webm"></video>
<script>
clip.onerror = () => { media.textContent = 'media error ' + clip.error.code; };
clip.onloadedmetadata = () => {
  const middle = clip.duration / 2, s = clip.seekable;
  const covers = s.length > 0 && s.start(0) <= middle && s.end(s.length - 1) >= middle;
  clip.onseeked = () => {
    // The last frame starts a tenth of a second before the end.
    media.textContent = 'media seekable ' + covers + ' at the middle ' +
                        (Math.abs(clip.currentTime - middle) < 0.2) + ' of ' +
                        Math.round(clip.duration) + ' s';
  };
  clip.currentTime = middle;
};
</script></body></html>
)";

constexpr char svg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)"
                       R"(<rect width="40" height="30" fill="blue"/></svg>)"
                       "\n";

// One server and one browser session serve three visits in turn: the listing, the folder it links
// to, and the page whose parts finish on their own time.
TEST(Firefox, LoadsAListingSeeksInAVideoAndLoadsAModuleAndAnImage) {
    TempDir dir;
    dir.write("page.html", page);
    // Browsers refuse a module script served without a JavaScript type, so "module 42" needs the
    // right type for both .mjs and .js.
    dir.write("app.mjs", "import { answer } from './lib.js';\n"
                         "document.getElementById('module').textContent = 'module ' + answer;\n");
    dir.write("lib.js", "export const answer = 42;\n");
    dir.write("mark.svg", svg);
    dir.write("docs/readme.txt", "read me\n");
    dir.write("404.html", "<p>nothing here</p>\n");
    ASSERT_EQ(write_webm(dir / "clip.webm", 30), "");
    Server s(server_bin, dir.path());
    ASSERT_TRUE(s.ready);
    Firefox firefox;
    // The constructor reports a failed start through error() instead of throwing, so this has to
    // pass before the browser is used.
    ASSERT_EQ(firefox.error(), "");

    ASSERT_TRUE(firefox.navigate(s.url())) << firefox.error();
    // getAttribute gives each href as the listing wrote it, where a.href would give an absolute
    // address with the server's port in it.
    EXPECT_EQ(firefox.eval("return document.title + ' | ' + [...document.querySelectorAll('a')]"
                           ".map(a => a.getAttribute('href')).join(' ');"),
              "./ | ./ ../ 404.html app.mjs clip.webm docs/ lib.js mark.svg page.html")
        << firefox.error();
    // A link of the listing leads into the folder.
    ASSERT_TRUE(firefox.navigate(s.url("docs/"))) << firefox.error();
    // Without such a link querySelector gives null, the script throws, and eval returns "" with
    // the reason in error().
    EXPECT_EQ(firefox.eval("return document.querySelector('a[href=\"readme.txt\"]')"
                           ".textContent;"),
              "readme.txt")
        << firefox.error();

    ASSERT_TRUE(firefox.navigate(s.url("page.html"))) << firefox.error();
    const std::string done =
        "module 42 | image 40x30 | media seekable true at the middle true of 30 s";
    std::string found;
    // The load event does not wait for the seek, so the text is polled; found keeps the last state
    // read, which a failure then shows.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end && found != done;
         std::this_thread::sleep_for(100ms))
        found = firefox.eval("return [module, image, media].map(p => p.textContent)"
                             ".join(' | ');");
    EXPECT_EQ(found, done) << firefox.error();
    // The video came in ranges.
    EXPECT_NE(s.stop().find("Range: bytes="), std::string::npos);
}

} // namespace
