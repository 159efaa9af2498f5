// The fuzz targets' served folder, connection and answer checks; see site.h.
#include "site.h"

#include "clock.h"
#include "courier.h"
#include "require.h"
#include "trace.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How the loop is run, a round at a time: under the still clock every timer is due,
// so EVLOOP_NONBLOCK alone would run rounds without end.
constexpr int one_round = EVLOOP_ONCE | EVLOOP_NONBLOCK;

// Names and bytes of everything outside the served folder carry this mark.
constexpr char outside_mark[] = "OUTSIDE-4f1c7e2a";

constexpr char not_found_page[] = "<h1>not here</h1>\n";

struct SiteFile {
    const char *name;
    const char *bytes;
};

// The served folder's files; every body is distinct, so that a body tells its file.
constexpr SiteFile site_files[] = {
    {"404.html", not_found_page},
    {"index.html", "<p>index</p>\n"},
    {"a.txt", "alpha\n"},
    {"empty", ""},
    {"my file.txt", "spaced\n"},
    {"\xc3\xbc.txt", "u umlaut\n"},
    {"100%", "a hundred\n"},
    {"%41", "percent four one\n"},
    {"...", "three dots\n"},
    {"..a", "dots then a\n"},
    {"x<b>&'\"y.txt", "markup in the name\n"},
    {"sub/b.css", "b { }\n"},
    {"sub/deeper/c.txt", "charlie\n"},
    {"sub/deeper/index.html", "<p>deeper</p>\n"},
};

// Removes the temporary folder when the process ends normally.
struct Site {
    std::string root; // holds the served folder "site" and the outside files
    ~Site() {
        if (root.empty())
            return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};
Site site;

event_base *base = nullptr;

void write_file(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    if (!out)
        fuzz::fail("cannot write fixture " + p.string());
}

void make_site() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pagewell-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        fuzz::fail("mkdtemp: " + std::string(strerror(errno)));
    site.root = tmpl;
    const fs::path root = tmpl;
    const fs::path served = root / "site";

    // One level up from the served folder: a file and a folder that must stay hidden.
    const std::string mark = outside_mark;
    write_file(root / (mark + ".txt"), mark + " file bytes\n");
    write_file(root / (mark + ".d") / "inner.txt", mark + " inner bytes\n");

    for (const SiteFile &f : site_files)
        write_file(served / f.name, f.bytes);
    fs::create_symlink("a.txt", served / "link-a");
    fs::create_symlink("sub", served / "link-sub");
    if (mkfifo((served / "pipe").c_str(), 0644) != 0)
        fuzz::fail("mkfifo: " + std::string(strerror(errno)));
    // A socket's name that stat finds but open cannot open.
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string sock = (served / "sock").string();
    if (sock.size() >= sizeof addr.sun_path)
        fuzz::fail("temporary folder path too long for a socket: " + sock);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fuzz::fail("cannot make the socket: " + std::string(strerror(errno)));
    close(fd);
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes the next "\r\n"-ended line of the head from `pos`.
std::string head_line(const std::string &head, size_t *pos) {
    size_t end = head.find("\r\n", *pos);
    fuzz::require(end != std::string::npos, "header line without CRLF: " + fuzz::shown(head));
    std::string line = head.substr(*pos, end - *pos);
    *pos = end + 2;
    return line;
}

// The value of a Content-Length line: decimal digits only.
size_t content_length(const std::string &line) {
    const std::string name = "Content-Length:";
    fuzz::require(starts_with(line, name), "third header line: " + fuzz::shown(line));
    const char *first = line.data() + name.size();
    const char *last = line.data() + line.size();
    size_t len = 0;
    auto [end, ec] = std::from_chars(first, last, len);
    fuzz::require(first != last && ec == std::errc() && end == last,
                  "Content-Length is no byte count: " + fuzz::shown(line));
    return len;
}

// The served folder, open for fchdir.
int site_dir = -1;

// State of the watch on the module's lookups.
bool watching = false;
std::vector<int> opened;

// The paths that the module's descriptors were opened by, relative to the served
// folder, so that a lookup from one of them can be checked as a whole path.
std::map<int, std::string> opened_paths;

// The path of a folder opened as `fd`, with a trailing slash, for a name to follow.
std::string folder_path(int fd) {
    auto at = opened_paths.find(fd);
    fuzz::require(at != opened_paths.end(), "a lookup from a descriptor that was not opened");
    return at->second.empty() || at->second.back() == '/' ? at->second : at->second + "/";
}

// The module opens what it has looked up by reopening the lookup's descriptor as
// "/proc/self/fd/N": that is checked as the path that the lookup was made by.
std::string looked_up(const char *path) {
    constexpr char self[] = "/proc/self/fd/";
    constexpr size_t n = sizeof self - 1;
    int fd = -1;
    const char *end = path + strlen(path);
    if (!watching || strncmp(path, self, n) != 0 || std::from_chars(path + n, end, fd).ptr != end)
        return path;
    auto at = opened_paths.find(fd);
    fuzz::require(at != opened_paths.end(),
                  "a reopen of a descriptor that was not opened: " + fuzz::shown(path));
    return at->second;
}

// The mode argument of an open call with `flags`, 0 when it takes none.
mode_t mode_of(int flags, va_list ap) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(ap, int));
    return 0;
}
// Notes a descriptor the module opened by `path` while watched, after checking that
// it opens nothing for writing.
void note_open(const char *call, const std::string &path, int flags, int fd) {
    if (!watching)
        return;
    fuzz::require((flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0,
                  std::string(call) + " for writing: " + fuzz::shown(path));
    if (fd >= 0) {
        opened.push_back(fd);
        opened_paths[fd] = path;
    }
}

void check_lookup(const char *call, const char *path, bool may_end_in_parent) {
    if (!watching)
        return;
    std::string p = path;
    // A listing looks up each entry as the folder's path and the name together (from
    // the folder's descriptor, or as one path when the folder's path has no trailing
    // slash), so the entries "." and ".." give a path whose last segment is "..": the
    // parent of a listed folder, at most the served folder's parent, whose details the
    // served folder's own ".." row shows anyway; nothing else outside it is named.
    if (may_end_in_parent && (p == ".." || ends_with(p, "/..")))
        p.resize(p.size() - 2);
    fuzz::require(!fuzz::leaves_folder(p),
                  std::string(call) + " of a path outside the folder: " + fuzz::shown(path));
}

} // namespace

// The module's file lookups, routed here by the linker's --wrap.
extern "C" {
int __real_stat(const char *path, struct stat *sb);
int __real_lstat(const char *path, struct stat *sb);
int __real_fstatat(int dirfd, const char *path, struct stat *sb, int flags);
int __real_open(const char *path, int flags, ...);
int __real_openat(int dirfd, const char *path, int flags, ...);

int __wrap_stat(const char *path, struct stat *sb) {
    check_lookup("stat", path, false);
    return __real_stat(path, sb);
}
int __wrap_lstat(const char *path, struct stat *sb) {
    check_lookup("lstat", path, true);
    return __real_lstat(path, sb);
}
// A path looked up from a folder's descriptor is checked as the folder's path and
// the name together.
int __wrap_fstatat(int dirfd, const char *path, struct stat *sb, int flags) {
    if (watching) {
        const std::string whole =
            dirfd == AT_FDCWD || path[0] == '/' ? path : folder_path(dirfd) + path;
        check_lookup("fstatat", whole.c_str(), (flags & AT_SYMLINK_NOFOLLOW) != 0);
    }
    return __real_fstatat(dirfd, path, sb, flags);
}
int __wrap_open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    const std::string whole = looked_up(path);
    check_lookup("open", whole.c_str(), false);
    int fd = __real_open(path, flags, mode);
    note_open("open", whole, flags, fd);
    return fd;
}
int __wrap_openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    std::string whole = path;
    if (watching && dirfd != AT_FDCWD && path[0] != '/')
        whole = folder_path(dirfd) + path;
    check_lookup("openat", whole.c_str(), false);
    int fd = __real_openat(dirfd, path, flags, mode);
    note_open("openat", whole, flags, fd);
    return fd;
}
}

namespace fuzz {

void enter_site() {
    if (!site.root.empty())
        return;
    make_site();
    site_dir = open((site.root + "/site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    home_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(site_dir >= 0 && home_dir >= 0, "cannot open the served folder");
    base = event_base_new();
    require(base != nullptr, "event_base_new failed");
    // The server's clocks stand still, so that its short timers (a changing folder's
    // lookups waiting for company) are due in the loop's next round, and an input's
    // answer does not hang on how fast it was run.
    static DrivenClock still;
    // The module reports every missing file; at thousands of inputs a second its trace
    // and those reports would bury libFuzzer's own output.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(null >= 0, "cannot open /dev/null");
    trace_open(base, null, null);
}

bool leaves_folder(const std::string &path) {
    if (!path.empty() && path[0] == '/')
        return true;
    for (size_t seg = 0;;) {
        size_t end = path.find('/', seg);
        if (path.compare(seg, end == std::string::npos ? std::string::npos : end - seg, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        seg = end + 1;
    }
}

Conn::Conn() {
    require(base != nullptr, "enter_site() was not called");
    require(bufferevent_pair_new(base, 0, pair_) == 0, "no bufferevent pair");
    bufferevent_enable(pair_[0], EV_READ | EV_WRITE);
    bufferevent_enable(pair_[1], EV_READ | EV_WRITE);
}

Conn::~Conn() {
    bufferevent_free(pair_[0]);
    bufferevent_free(pair_[1]);
    // A bufferevent is released by the loop once its callbacks are done; running it
    // here keeps each input's allocations and releases balanced, so that libFuzzer
    // need not search for a leak after every input.
    event_base_loop(base, one_round);
}

std::string Conn::take() {
    evbuffer *in = bufferevent_get_input(pair_[1]);
    evbuffer *out = bufferevent_get_output(pair_[0]);
    // A pair moves the bytes as they are queued; the loop runs what was deferred.
    size_t seen = static_cast<size_t>(-1);
    for (int round = 0; round < 50; round++) {
        event_base_loop(base, one_round);
        size_t now = evbuffer_get_length(in);
        if (now == seen && evbuffer_get_length(out) == 0)
            break;
        seen = now;
    }
    require(evbuffer_get_length(out) == 0, "the answer was not delivered to the client");
    std::string got(evbuffer_get_length(in), '\0');
    if (!got.empty())
        require(evbuffer_remove(in, got.data(), got.size()) == static_cast<int>(got.size()),
                "the client could not read every byte it was sent");
    return got;
}

Served::Served() {
    require(base != nullptr, "enter_site() was not called");
    // A write to a client that has gone fails instead, as in the server.
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "no socket pair");
    server_fd_ = sv[0];
    client_fd_ = sv[1];
    evutil_make_socket_nonblocking(server_fd_);
    evutil_make_socket_nonblocking(client_fd_);
    require(conn_start(base, server_fd_), "the connection could not be started");
}

Served::~Served() {
    close(client_fd_);
    // The connection sees its client's end and is freed, closing its socket.
    for (int round = 0; round < 50 && fcntl(server_fd_, F_GETFD) != -1; round++)
        event_base_loop(base, one_round);
    if (fcntl(server_fd_, F_GETFD) != -1)
        fail("the connection outlived its client");
}

void Served::send(const std::string &bytes) {
    size_t sent = 0;
    // The connection reads as the loop runs; a piece larger than the socket holds
    // goes in as it makes room.
    for (int round = 0; sent < bytes.size() && round < 1000; round++) {
        ssize_t n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            event_base_loop(base, one_round);
    }
}

void Served::end_sending() {
    shutdown(client_fd_, SHUT_WR);
}

std::string Served::take() {
    std::string got;
    for (int round = 0, quiet = 0; round < 400 && quiet < 20; round++) {
        event_base_loop(base, one_round);
        char buf[65536];
        ssize_t n;
        size_t before = got.size();
        while ((n = recv(client_fd_, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        quiet = got.size() == before ? quiet + 1 : 0;
    }
    return got;
}

// A 206 body is the bytes of one of the folder's files at the place that its
// Content-Range line names: "bytes first-last/size".
void check_part(const std::string &range, const std::string &body, bool head_only,
                const std::string &where) {
    unsigned long long first = 0, last = 0, size = 0;
    int used = 0;
    require(sscanf(range.c_str(), "bytes %llu-%llu/%llu%n", &first, &last, &size, &used) == 3 &&
                static_cast<size_t>(used) == range.size() && first <= last && last < size,
            "Content-Range of a 206: " + shown(range) + where);
    if (head_only)
        return;
    require(body.size() == last - first + 1, "a 206 body of another length" + where);
    bool known = false;
    for (const SiteFile &f : site_files) {
        const std::string bytes = f.bytes;
        known = known || (bytes.size() == size && bytes.compare(first, body.size(), body) == 0);
    }
    require(known, "a 206 body that is no part of the folder's files" + where);
}

Answer check_answer(const std::string &bytes, bool may_be_head) {
    const std::string where = "\nanswer: " + shown(bytes.substr(0, 400));
    // A redirect's Location gives the client's own path back; nothing else may show
    // what lies outside.
    std::string served = bytes;
    const size_t location = served.find("\r\nLocation: ");
    if (location != std::string::npos)
        served.erase(location, served.find("\r\n", location + 2) - location);
    require(served.find(outside_mark) == std::string::npos,
            "an answer shows something from outside the folder" + where);
    size_t head_end = bytes.find("\r\n\r\n");
    require(head_end != std::string::npos, "an answer without a complete head" + where);
    const std::string head = bytes.substr(0, head_end + 4);
    Answer a;
    a.body = bytes.substr(head_end + 4);

    size_t pos = 0;
    const std::string status = head_line(head, &pos);
    static const std::pair<int, const char *> statuses[] = {
        {200, "HTTP/1.1 200 OK"},
        {206, "HTTP/1.1 206 Partial Content"},
        {301, "HTTP/1.1 301 Moved Permanently"},
        {404, "HTTP/1.1 404 File Not Found"},
        {414, "HTTP/1.1 414 URI Too Long"},
        {416, "HTTP/1.1 416 Range Not Satisfiable"},
        {501, "HTTP/1.1 501 Not Implemented"},
    };
    for (const auto &[code, line] : statuses)
        if (status == line)
            a.code = code;
    require(a.code != 0, "status line: " + shown(status) + where);
    const std::string type = head_line(head, &pos);
    require(starts_with(type, "Content-Type:") && type.size() > strlen("Content-Type:"),
            "second header line: " + shown(type) + where);
    a.type = type.substr(strlen("Content-Type:"));
    const size_t len = content_length(head_line(head, &pos));
    // The one extra line that a 206, 301 or 416 carries, and no other.
    std::string extra;
    const char *extra_name = a.code == 301                    ? "Location: "
                             : a.code == 206 || a.code == 416 ? "Content-Range: "
                                                              : nullptr;
    if (extra_name != nullptr) {
        const std::string line = head_line(head, &pos);
        require(starts_with(line, extra_name), "fourth header line: " + shown(line) + where);
        extra = line.substr(strlen(extra_name));
    }
    require(head_line(head, &pos) == "Connection: close", "Connection line" + where);
    require(head_line(head, &pos).empty() && pos == head.size(), "head does not end" + where);
    a.head_only = may_be_head && a.body.empty() && len > 0;
    require(a.head_only || len == a.body.size(), "Content-Length " + std::to_string(len) + " but " +
                                                     std::to_string(a.body.size()) +
                                                     " body bytes follow" + where);

    switch (a.code) {
    case 301:
    case 414:
    case 416:
    case 501:
        require(len == 0 && a.body.empty(), "a body in a " + std::to_string(a.code) + where);
        if (a.code == 301) {
            a.location = extra;
            require(extra.find('/') != std::string::npos &&
                        extra.find_first_of(" \r\n") == extra.npos,
                    "Location: " + shown(extra) + where);
        }
        if (a.code == 416)
            require(starts_with(extra, "bytes */"), "Content-Range of a 416" + where);
        return a;
    case 206: check_part(extra, a.body, a.head_only, where); return a;
    case 404:
        require(a.type == "text/html; charset=utf-8", "404 type: " + shown(a.type));
        require(a.head_only || a.body == not_found_page, "404 body is not 404.html" + where);
        return a;
    }
    if (a.head_only)
        return a;
    a.listing = a.type == "text/html; charset=utf-8" &&
                starts_with(a.body, "<html><head><meta charset=\"utf-8\"><title>");
    if (a.listing) {
        require(ends_with(a.body, "</table></body></html>"), "listing page unfinished" + where);
        require(a.body.find("<b>") == std::string::npos, "a name's markup is not escaped" + where);
        return a;
    }
    bool known = a.body.empty(); // an empty file
    for (const SiteFile &f : site_files)
        known = known || a.body == f.bytes;
    require(known, "a file body that is none of the folder's files" + where);
    return a;
}

Visit::Visit() {
    require(site_dir >= 0, "enter_site() was not called");
    require(!watching, "nested Visit");
    require(fchdir(site_dir) == 0, "cannot enter the served folder");
    opened.clear();
    opened_paths.clear();
    watching = true;
}

Visit::~Visit() {
    watching = false;
    if (fchdir(home_dir) != 0)
        fail("cannot leave the served folder");
}

void Visit::require_closed() const {
    for (int fd : opened)
        require(fcntl(fd, F_GETFD) == -1 && errno == EBADF,
                "descriptor " + std::to_string(fd) + " is still open after its answer");
}

} // namespace fuzz
