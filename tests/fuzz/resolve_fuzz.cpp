// Fuzz target for response_http: the input, up to its first zero byte and at most
// the 4095 bytes of a request's path field, is the path of a GET request answered
// from the small served folder of site.cpp.
//
// What must hold: the path buffer (of exactly its size) is cut at its first "?",
// decoded in place and never grows; the answer passes check_answer; a path that leads
// out of the folder, or that names nothing in it but a regular file or a folder, gets
// the 404 (result -1); a folder gets its listing when its resource path ends in "/",
// else a redirect to a path with the slash; a file gets its exact bytes (result 0);
// nothing outside the folder is looked up; every file opened for the answer is
// closed with its connection.
#include "courier.h"
#include "require.h"
#include "site.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// The longest path that the read callback's path field holds.
constexpr size_t path_field = 4095;

// The resource path that a decoded request path stands for.
std::string resource_path(const std::string &decoded) {
    if (decoded == "/" || decoded == "/.")
        return "./";
    return decoded.empty() ? "" : decoded.substr(1);
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const size_t len = strnlen(text, size < path_field ? size : path_field);
    if (len == 0)
        return 0; // the read callback never hands over an empty path
    const std::string request(text, len);
    auto path = std::make_unique<char[]>(len + 1);
    memcpy(path.get(), text, len);
    path[len] = '\0';

    fuzz::Visit visit;
    int result;
    std::string got;
    {
        fuzz::Conn conn;
        result = response_http(conn.bev(), "GET", path.get());
        got = conn.take();
    }
    visit.require_closed();

    const std::string where = "\nrequest path: " + fuzz::shown(request);
    const std::string decoded = path.get();
    fuzz::require(decoded.size() <= len, "decoding made the path longer" + where);
    const fuzz::Answer a = fuzz::check_answer(got);
    fuzz::require(result == (a.code == 404 ? -1 : 0),
                  "result " + std::to_string(result) + " for a " + std::to_string(a.code) + where);

    const std::string pf = resource_path(decoded);
    std::error_code ec;
    const fs::file_status st = fs::status(pf, ec);
    // Only regular files and folders are served: a socket or a named pipe is answered
    // like a missing file, without being opened.
    if (fuzz::leaves_folder(pf) || ec || !fs::exists(st) ||
        (!fs::is_regular_file(st) && !fs::is_directory(st))) {
        fuzz::require(a.code == 404, "not a 404 for " + fuzz::shown(pf) + where);
    } else if (fs::is_directory(st) && pf.back() != '/') {
        const size_t query = request.find('?');
        const std::string tail = query == std::string::npos ? "/" : "/?";
        fuzz::require(a.code == 301 && a.location.find(tail) != std::string::npos &&
                          (query != std::string::npos || a.location.ends_with("/")),
                      "no redirect for " + fuzz::shown(pf) + where);
    } else if (fs::is_directory(st)) {
        fuzz::require(a.code == 200 && a.listing, "no listing for " + fuzz::shown(pf) + where);
    } else {
        fuzz::require(a.code == 200 && !a.listing, "no file answer for " + fuzz::shown(pf) + where);
        fuzz::require(a.body == file_bytes(pf), "wrong body for " + fuzz::shown(pf) + where);
    }
    return 0;
}
