// Media files for the browser tests.
#include "media.h"

#include "proc.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

using namespace testsup;

// Writes raw noise frames beside `path`, has vpxenc encode them, and removes the raw file whether
// or not the encoding worked. The stream sits in its own block so that it is closed, and the
// frames flushed, before the encoder reads them.
std::string write_webm(const std::string &path, int seconds) {
    constexpr int width = 160, height = 120, rate = 10;
    const std::string raw = path + ".y4m";
    {
        std::ofstream y4m(raw, std::ios::binary);
        y4m << "YUV4MPEG2 W" << width << " H" << height << " F" << rate << ":1 Ip A1:1 C420jpeg\n";
        // A fixed seed gives the same frames in each run.
        uint32_t noise = 1;
        std::string luma(width * height, '\0');
        // Two quarter-size planes at the neutral 0x80 make the picture grey: 9600 bytes beside
        // 19200 of luma.
        const std::string chroma(width * height / 2, '\x80');
        for (int frame = 0; frame < seconds * rate; frame++) {
            for (char &c : luma) {
                noise = noise * 1664525u + 1013904223u;
                c = static_cast<char>(noise >> 24);
            }
            y4m << "FRAME\n" << luma << chroma;
        }
        if (!y4m)
            return "cannot write " + raw;
    }
    RunResult r = run({"/usr/bin/env", "vpxenc", "--codec=vp8", "--good", "--cpu-used=16",
                       "--kf-max-dist=" + std::to_string(rate), "-q", "-o", path, raw},
                      "", "", 60s);
    std::remove(raw.c_str());
    return r.status == 0 ? "" : "vpxenc failed (install vpx-tools): " + r.err;
}
