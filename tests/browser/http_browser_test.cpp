// End-to-end test of pagewell with headless Chromium on what a page needs beyond a
// listing: a sound that it can seek in (byte ranges), a module script and its import
// (their type), an SVG image, a stylesheet asked for with a cache-busting query, and
// a HEAD request from fetch. The page writes what it found into its own text, which
// the browser's serialized DOM gives back.
#include "chromium.h"
#include "devtools.h"
#include "media.h"
#include "server.h"
#include "tmpdir.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <regex>

using namespace testsup;

namespace {

const std::string server_bin = PAGEWELL_BIN;

// A WAV file of `seconds` of a 440 Hz tone, 8000 samples a second, 16-bit mono.
std::string tone_wav(int seconds) {
    const uint32_t rate = 8000, samples = rate * static_cast<uint32_t>(seconds);
    std::string wav;
    auto put = [&wav](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            wav += static_cast<char>(v >> (8 * i) & 0xff);
    };
    wav += "RIFF";
    put(36 + samples * 2, 4);
    wav += "WAVEfmt ";
    put(16, 4);       // the format chunk's size
    put(1, 2);        // PCM
    put(1, 2);        // one channel
    put(rate, 4);     // samples a second
    put(rate * 2, 4); // bytes a second
    put(2, 2);        // bytes a sample
    put(16, 2);       // bits a sample
    wav += "data";
    put(samples * 2, 4);
    for (uint32_t i = 0; i < samples; i++)
        put(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))),
            2);
    return wav;
}

// The page and what it loads. Each check writes one line into its own paragraph, in
// place of its "no ..." text, when it is done or has failed.
constexpr char page[] = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="style.css?v=2">
<script type="module" src="app.mjs"
        onerror="document.getElementById('module').textContent = 'module error'"></script>
</head><body>
<p id="styled">styled</p>
<p id="style">no style</p><p id="module">no module</p><p id="image">no image</p>
<p id="media">no media</p><p id="head">no head</p>
<img src="mark.svg" onload="image.textContent = 'image ' + this.naturalWidth + 'x' + this.naturalHeight"
     onerror="image.textContent = 'image error'">
<audio id="sound" preload="auto" src="tone.wav"></audio>
<script>
style.textContent = 'style ' + getComputedStyle(styled).color;
sound.onerror = () => { media.textContent = 'media error ' + sound.error.code; };
sound.onloadedmetadata = () => {
  const middle = sound.duration / 2, s = sound.seekable;
  const covers = s.length > 0 && s.start(0) <= middle && s.end(s.length - 1) >= middle;
  sound.onseeked = () => {
    media.textContent = 'media seekable ' + covers + ' at ' + sound.currentTime.toFixed(1) +
                        ' of ' + sound.duration.toFixed(1);
  };
  sound.currentTime = middle;
};
fetch('mark.svg', {method: 'HEAD'}).then(async r => {
  head.textContent = 'head ' + r.status + ' ' + r.headers.get('Content-Type') + ' ' +
                     r.headers.get('Content-Length') + ' ' + (await r.text()).length;
}, e => { head.textContent = 'head error ' + e; });
</script></body></html>
)";

// True on the page once each of its checks has written its line.
constexpr char page_done[] = "['style', 'module', 'image', 'media', 'head'].every(id => {"
                             " const p = document.getElementById(id);"
                             " return p && !p.textContent.startsWith('no '); })";

constexpr char svg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)"
                       R"(<rect width="40" height="30" fill="blue"/></svg>)"
                       "\n";

TEST(BrowserHttp, PageSeeksInASoundAndLoadsModuleImageAndQueriedStylesheet) {
    TempDir dir;
    dir.write("page.html", page);
    dir.write("tone.wav", tone_wav(10));
    dir.write("style.css", "#styled { color: rgb(255, 0, 0) }\n");
    dir.write("app.mjs", "import { answer } from './lib.js';\n"
                         "document.getElementById('module').textContent = 'module ' + answer;\n");
    dir.write("lib.js", "export const answer = 42;\n");
    dir.write("mark.svg", svg);
    dir.write("404.html", "<p>nothing here</p>\n");
    Server s(server_bin, dir.path());
    ASSERT_TRUE(s.ready);
    // The sound is decoded and sought in on the real clock, which a budget of the
    // browser's virtual time does not wait for: the DOM is taken once the page is done.
    const std::string dom = dom_once(s.url("page.html"), page_done);
    std::map<std::string, std::string> found;
    static const std::regex line("<p id=\"([a-z]+)\">([^<]*)</p>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), line), end; it != end; ++it)
        found[(*it)[1].str()] = (*it)[2].str();
    EXPECT_EQ(found["style"], "style rgb(255, 0, 0)") << dom;
    EXPECT_EQ(found["module"], "module 42") << dom;
    EXPECT_EQ(found["image"], "image 40x30") << dom;
    EXPECT_EQ(found["media"], "media seekable true at 5.0 of 10.0") << dom;
    EXPECT_EQ(found["head"], "head 200 image/svg+xml " + std::to_string(sizeof svg - 1) + " 0")
        << dom;
    // The sound came in ranges.
    EXPECT_NE(s.stop().find("Range: bytes="), std::string::npos);
}

// A page that sets 3.6 KB of cookies for the server's origin (as any local web app
// can, cookies ignoring ports), so that the video's requests carry a head of more
// than one read with Range as its last line, and seeks in the video to its middle.
constexpr char cookie_page[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<p id="media">no media</p>
<script>
document.cookie = 'a=' + 'x'.repeat(1800) + '; path=/';
document.cookie = 'b=' + 'y'.repeat(1800) + '; path=/';
const video = document.createElement('video');
video.preload = 'auto';
video.muted = true;
video.onerror = () => { media.textContent = 'media error ' + video.error.code; };
video.onloadedmetadata = () => {
  const middle = video.duration / 2, s = video.seekable;
  const covers = s.length > 0 && s.start(0) <= middle && s.end(s.length - 1) >= middle;
  video.onseeked = () => {
    // The last frame starts a tenth of a second before the end.
    media.textContent = 'media seekable ' + covers + ' at the middle ' +
                        (Math.abs(video.currentTime - middle) < 0.2) + ' of ' +
                        Math.round(video.duration) + ' s';
  };
  video.currentTime = middle;
};
video.src = 'clip.webm';
document.body.append(video);
</script></body></html>
)";

TEST(BrowserHttp, VideoSeeksWithCookiesThatMakeTheHeadLongerThanARead) {
    TempDir dir;
    dir.write("cookies.html", cookie_page);
    ASSERT_EQ(write_webm(dir / "clip.webm", 30), "");
    dir.write("404.html", "<p>nothing here</p>\n");
    Server s(server_bin, dir.path());
    ASSERT_TRUE(s.ready);
    // The browser's virtual time does not wait for its media pipeline: on a busy
    // machine the page can be dumped before the video has told anything, and only
    // then is the page asked for again, up to three times.
    static const std::regex line("<p id=\"media\">([^<]*)</p>");
    std::string media = "no media";
    for (int attempt = 0; attempt < 3 && media == "no media"; attempt++) {
        BrowserRun run =
            run_browsers({{"--virtual-time-budget=20000", "--dump-dom", s.url("cookies.html")}})[0];
        ASSERT_EQ(run.status, 0) << tail(run.err);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(run.out, m, line)) << run.out;
        media = m[1].str();
    }
    EXPECT_EQ(media, "media seekable true at the middle true of 30 s");
    // The video's requests carried the cookies, and ranges.
    const std::string trace = s.stop();
    EXPECT_NE(trace.find("Cookie: a=" + std::string(1800, 'x')), std::string::npos);
    EXPECT_NE(trace.find("Range: bytes="), std::string::npos);
}

} // namespace
