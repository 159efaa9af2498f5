// Request handling for pagewell: the connection callbacks, resolution of a request
// path inside the served directory (the working directory), and the three answers:
// a file, a directory listing, and the 404 page "404.html".
//
// A connection is a bare socket with one read event until its first bytes arrive,
// so that a crowd of silent connections costs little memory; its bufferevent is made
// then, and those bytes are handed to conn_readcb as if the bufferevent had read them.
// From then on, the bufferevent's callbacks are its state:
//   waiting for its request       read conn_readcb,    no write callback
//     (dropped after 60 s of silence, or at its first bytes 60 s after connecting)
//   answered, answer being sent   read discard_readcb, write answer_sentcb
//     (dropped once the answer has not moved for 60 s; passed at once when the
//     socket takes the whole answer as it is queued)
//   answer sent, sending side     a read event of its own, linger_readcb, reads
//     shut down, waiting for        in the bufferevent's stead (dropped after 5 s)
//     the peer to close
//   peer closed, answer queued    no read callback,    write free_when_sentcb
// A connection is freed by conn_eventcb, or by free_when_sentcb once a peer that
// closed its side early has been sent its whole answer, or by a read callback once
// its deadline has passed. A deadline travels as a callback argument, so a
// connection costs no memory beyond its bufferevent and, at either end of its life,
// one read event.
#include "courier.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char plain_type[] = "text/plain; charset=utf-8";

struct FileType {
    const char *ext;
    const char *type;
};

// Tried in this order; the first equal extension decides.
constexpr FileType file_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".css", "text/css"},
    {".au", "audio/basic"},
    {".wav", "audio/wav"},
    {".avi", "video/x-msvideo"},
    {".mov", "video/quicktime"},
    {".qt", "video/quicktime"},
    {".mpeg", "video/mpeg"},
    {".mpe", "video/mpeg"},
    {".vrml", "model/vrml"},
    {".wrl", "model/vrml"},
    {".midi", "audio/midi"},
    {".mid", "audio/midi"},
    {".mp3", "audio/mpeg"},
    {".ogg", "application/ogg"},
    {".pac", "application/x-ns-proxy-autoconfig"},
};

constexpr char hex_digits[] = "0123456789abcdef";

// Bodies up to this size are copied into the answer rather than streamed from the file.
constexpr int64_t small_body_max = 16 << 10;
// Once this much of an answer has been written as it was queued, the rest waits for
// the loop (a single write may still take a whole socket buffer).
constexpr ev_ssize_t send_now_max = 64 << 10;

// How long a connection may take to send its request, and how long its answer may
// stand still while the peer reads nothing.
constexpr int request_seconds = 60;
constexpr timeval request_timeout = {request_seconds, 0};
constexpr timeval stall_timeout = {60, 0};
// How long a peer may keep its side open once its answer has been sent in full.
constexpr int linger_seconds = 5;
constexpr timeval linger_timeout = {linger_seconds, 0};

// How long accepting rests after it failed for want of descriptors or memory.
constexpr timeval accept_pause = {0, 100 * 1000};

// Deadlines are whole seconds of the monotonic clock, carried as callback arguments;
// a null argument has none.
void *deadline_in(int seconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(now.tv_sec + seconds));
}

// Whole seconds until a deadline, none once it has passed.
time_t seconds_left(void *deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    auto end = static_cast<time_t>(reinterpret_cast<uintptr_t>(deadline));
    return end > now.tv_sec ? end - now.tv_sec : 0;
}

bool past(void *deadline) {
    return deadline != nullptr && seconds_left(deadline) == 0;
}

// Writes the pieces of a trace line one after the other, as printf would write them
// through "%s" conversions, without parsing a format on every request.
void trace(std::initializer_list<const char *> pieces) {
    for (const char *piece : pieces)
        fputs(piece, stdout);
}

void begin_banner(const char *name) {
    trace({"******************** begin call ", name, ".........\n"});
}
void end_banner(const char *name) {
    trace({"******************** end call ", name, ".........\n"});
}

struct EvbufferFree {
    void operator()(evbuffer *b) const { evbuffer_free(b); }
};
using EvbufferPtr = std::unique_ptr<evbuffer, EvbufferFree>;

// The names of a folder's entries in byte order, which is alphasort's order in the
// C locale that the server runs in, kept in one block. Empty when the folder cannot
// be read to its end.
class DirNames {
  public:
    explicit DirNames(const char *dirname) {
        DIR *dir = opendir(dirname);
        if (dir == nullptr)
            return;
        std::vector<size_t> starts;
        bool whole = false;
        try {
            for (;;) {
                errno = 0;
                const dirent *e = readdir(dir);
                if (e == nullptr) {
                    whole = errno == 0;
                    break;
                }
                starts.push_back(text_.size());
                text_.append(e->d_name, strlen(e->d_name) + 1);
            }
            if (whole)
                sort_names(starts);
        } catch (const std::bad_alloc &) {
            names_.clear();
        }
        closedir(dir);
    }
    const std::vector<const char *> &names() const { return names_; }

  private:
    // A name and its first eight bytes as one number, in the same order as the bytes
    // (zeros past its end): most pairs of names are told apart by one comparison of
    // numbers, and only names sharing eight bytes are compared as text from there.
    struct Keyed {
        uint64_t head;
        const char *name;
    };
    static uint64_t head_of(const char *name) {
        uint64_t head = 0;
        for (int i = 0; i < 8; i++) {
            head <<= 8;
            if (*name != '\0')
                head |= static_cast<unsigned char>(*name++);
        }
        return head;
    }
    void sort_names(const std::vector<size_t> &starts) {
        std::vector<Keyed> keyed;
        keyed.reserve(starts.size());
        for (size_t at : starts)
            keyed.push_back({head_of(text_.data() + at), text_.data() + at});
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
            if (a.head != b.head)
                return a.head < b.head;
            // Equal heads with a last byte of zero are equal names that end early.
            return (a.head & 0xff) != 0 && strcmp(a.name + 8, b.name + 8) < 0;
        });
        names_.reserve(keyed.size());
        for (const Keyed &k : keyed)
            names_.push_back(k.name);
    }

    std::string text_;
    std::vector<const char *> names_;
};

// What one read of a socket whose read event has fired tells its connection's event
// callback: nothing (0) after bytes, BEV_EVENT_EOF at the end of the stream,
// BEV_EVENT_ERROR on a failure (errno holds the reason), or -1 when there was
// nothing to read after all.
short read_outcome(ssize_t n) {
    if (n > 0)
        return 0;
    if (n == 0)
        return BEV_EVENT_EOF;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : BEV_EVENT_ERROR;
}

// Bytes that arrive once a request has been answered are read and dropped; a peer
// that keeps sending them past the linger deadline is let go.
void discard_readcb(bufferevent *bev, void *deadline) {
    evbuffer *in = bufferevent_get_input(bev);
    evbuffer_drain(in, evbuffer_get_length(in));
    if (past(deadline))
        bufferevent_free(bev);
}

// The read event of an answered connection whose bufferevent no longer reads, the
// linger deadline being the bufferevent's callback argument. Bytes are dropped, and
// the peer's end, a failure or the end of the time go to conn_eventcb as the
// bufferevent would have reported them. The event is one-shot: the loop takes the
// socket off its list as it runs it, and adding it again puts it back.
void linger_readcb(evutil_socket_t fd, short what, void *arg) {
    auto *bev = static_cast<bufferevent *>(arg);
    event *ev = event_base_get_running_event(bufferevent_get_base(bev));
    void *deadline = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &deadline);
    short events = BEV_EVENT_READING;
    int err = 0;
    if (what & EV_TIMEOUT) {
        events |= BEV_EVENT_TIMEOUT;
    } else {
        char scratch[4096];
        short outcome = read_outcome(recv(fd, scratch, sizeof scratch, 0));
        err = errno;
        if (outcome <= 0) {
            timeval left = {seconds_left(deadline), 0};
            if (left.tv_sec == 0 || event_add(ev, &left) < 0) {
                event_free(ev);
                bufferevent_free(bev);
            }
            return;
        }
        events |= outcome;
    }
    event_free(ev);
    errno = err;
    conn_eventcb(bev, events, nullptr);
}

// Frees the input buffer's storage now. The read that met the end of the stream left
// an empty chunk of 8 KiB there, which the library would free only once it finishes
// freeing the connection, late in the loop round; a burst of closes would hold one
// for each of them at once. Draining frees storage only when it empties a buffer
// that holds something, hence the byte put in first.
void release_input(bufferevent *bev) {
    evbuffer *in = bufferevent_get_input(bev);
    if (evbuffer_prepend(in, "", 1) == 0)
        evbuffer_drain(in, evbuffer_get_length(in));
}

// The whole answer has left: end the sending side and wait for the peer to close,
// reading what it still sends, so that its unread answer is never reset away.
void answer_sentcb(bufferevent *bev, void *) {
    evutil_socket_t fd = bufferevent_getfd(bev);
    shutdown(fd, SHUT_WR);
    void *deadline = deadline_in(linger_seconds);
    // The wait for the peer's end goes to a plain read event, which reads straight
    // into a scratch buffer: cheaper than the bufferevent's reads, which ask for the
    // readable byte count first and take a fresh chunk of buffer. The event is added
    // before the bufferevent stops reading, so the socket stays registered.
    event *ev =
        fd < 0 ? nullptr : event_new(bufferevent_get_base(bev), fd, EV_READ, linger_readcb, bev);
    if (ev != nullptr && event_add(ev, &linger_timeout) == 0) {
        bufferevent_setcb(bev, nullptr, nullptr, conn_eventcb, deadline);
        bufferevent_disable(bev, EV_READ);
        return;
    }
    if (ev != nullptr)
        event_free(ev);
    bufferevent_setcb(bev, discard_readcb, nullptr, conn_eventcb, deadline);
    bufferevent_set_timeouts(bev, &linger_timeout, nullptr);
}

// Writes what the socket takes of a freshly queued answer at once, instead of waiting
// a loop round for the socket to be reported writable; an answer that fits is thus
// done before the read callback returns. The rest of a larger one goes out as the
// socket drains, taking turns with the other connections.
void send_now(bufferevent *bev) {
    evbuffer *out = bufferevent_get_output(bev);
    evutil_socket_t fd = bufferevent_getfd(bev);
    if (fd >= 0) {
        // The bufferevent keeps the front of its output frozen except while it
        // writes itself; so does this.
        evbuffer_unfreeze(out, 1);
        ev_ssize_t sent = 0;
        while (sent < send_now_max && evbuffer_get_length(out) > 0) {
            int n = evbuffer_write(out, fd);
            if (n <= 0)
                break;
            sent += n;
        }
        evbuffer_freeze(out, 1);
    }
    if (evbuffer_get_length(out) == 0)
        answer_sentcb(bev, nullptr);
    else
        bufferevent_enable(bev, EV_WRITE);
}

void resume_accepting(evutil_socket_t, short, void *listener) {
    evconnlistener_enable(static_cast<evconnlistener *>(listener));
}

// The peer closed its side before its answer had been sent; now it has been.
void free_when_sentcb(bufferevent *bev, void *) {
    bufferevent_free(bev);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes that go into a link as they are; every other byte is percent-encoded.
constexpr auto unreserved = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; c++)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '/' || c == '_' || c == '.' || c == '-' || c == '~';
    return table;
}();

// True when the resource path would lead out of the served directory: an absolute
// path, or one with a ".." segment.
bool leaves_root(const char *pf) {
    if (pf[0] == '/')
        return true;
    for (const char *seg = pf;;) {
        const char *end = strchrnul(seg, '/');
        if (end - seg == 2 && seg[0] == '.' && seg[1] == '.')
            return true;
        if (*end == '\0')
            return false;
        seg = end + 1;
    }
}

// Opens a body file without blocking (a named pipe must not hang the loop) and gives
// its status. Returns the descriptor, or -1 with errno set.
int open_body(const char *path, struct stat *sb) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, sb) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Descriptors of small files served lately, kept open so that serving one again takes
// a stat and a pread instead of open, fstat, read and close. A descriptor is used only
// while a fresh stat of its path finds the very file it was opened on, with the same
// size, mode, owner and change time: a write, a file renamed over it, or a change of
// its owner or permissions has it opened anew. The bytes are read from the file for
// every answer, so they are always the file's bytes of that moment.
class KeptFiles {
  public:
    KeptFiles() = default;
    KeptFiles(const KeptFiles &) = delete;
    KeptFiles &operator=(const KeptFiles &) = delete;
    ~KeptFiles() { clear(); }

    // The kept descriptor of `path` while the path still names its file unchanged,
    // with the file's status in `sb`; -1 otherwise.
    int find(const char *path, struct stat *sb) {
        for (Entry &e : entries_) {
            if (e.fd < 0 || e.path != path)
                continue;
            if (stat(path, sb) == 0 && same_file(e.sb, *sb))
                return e.fd;
            release(e);
            return -1;
        }
        return -1;
    }
    // Keeps `fd`, open on the file at `path` whose status is `sb`, in a free place
    // (such as the one find() has just given up), else in the place of the longest
    // kept one. False when it cannot be kept: it stays the caller's.
    bool keep(const char *path, int fd, const struct stat &sb) {
        auto place =
            std::find_if(entries_.begin(), entries_.end(), [](const Entry &e) { return e.fd < 0; });
        if (place == entries_.end()) {
            place = entries_.begin() + next_;
            next_ = (next_ + 1) % entries_.size();
        }
        Entry &e = *place;
        release(e);
        try {
            e.path = path;
        } catch (const std::bad_alloc &) {
            return false;
        }
        e.sb = sb;
        e.fd = fd;
        return true;
    }
    void clear() {
        for (Entry &e : entries_)
            release(e);
    }

  private:
    struct Entry {
        std::string path;
        struct stat sb {};
        int fd = -1;
    };
    static bool same_file(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
    static void release(Entry &e) {
        if (e.fd >= 0)
            close(e.fd);
        e.fd = -1;
    }

    std::array<Entry, 16> entries_;
    size_t next_ = 0;
};

KeptFiles kept_files;

// A body file opened as open_body does, through the kept descriptors for a small
// regular file. Gives the number of bytes it will deliver (its size if regular, else
// nothing), whether it is a folder, and whether the descriptor is a kept one, read
// with pread and left open, or the caller's. Returns -1 with errno set on failure.
int open_kept_body(const char *path, int64_t *len, bool *is_dir, bool *kept) {
    struct stat sb;
    int fd = kept_files.find(path, &sb);
    *kept = fd >= 0;
    if (fd < 0) {
        if ((fd = open_body(path, &sb)) < 0)
            return -1;
        *kept = S_ISREG(sb.st_mode) && sb.st_size > 0 && sb.st_size <= small_body_max &&
                kept_files.keep(path, fd, sb);
    }
    *len = S_ISREG(sb.st_mode) ? sb.st_size : 0;
    *is_dir = S_ISDIR(sb.st_mode);
    return fd;
}

// Copies a small body of `len` bytes from the start of the file `fd` behind the head,
// so that both leave in one write. A file that has shrunk gives what it still holds.
void copy_body(evbuffer *out, int fd, int64_t len) {
    evbuffer_iovec vec;
    if (evbuffer_reserve_space(out, len, &vec, 1) != 1)
        return;
    ssize_t got = pread(fd, vec.iov_base, static_cast<size_t>(len), 0);
    vec.iov_len = got > 0 ? static_cast<size_t>(got) : 0;
    evbuffer_commit_space(out, &vec, 1);
}

// Queues the body from a descriptor of open_kept_body.
void add_body(bufferevent *bev, int fd, int64_t len, bool kept) {
    if (kept)
        copy_body(bufferevent_get_output(bev), fd, len);
    else
        send_file_to_http(fd, bev, len);
}

// A resource that cannot be looked up or opened: reported with the system's reason
// and answered with the 404. Returns -1, the result of a 404 answer.
int lookup_failed(bufferevent *bev) {
    perror("open file err:");
    send_error(bev);
    return -1;
}

// The character reference for a character that HTML text must not hold as it is.
const char *html_entity(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

// Text written straight into space reserved at the end of an evbuffer, committed when
// the writer goes. The space is reserved for the worst case of what is written; a
// piece that would not fit all the same is dropped, never written past the end.
class Reserved {
  public:
    Reserved(evbuffer *buf, size_t room) : buf_(buf) {
        if (evbuffer_reserve_space(buf, static_cast<ev_ssize_t>(room), &vec_, 1) == 1) {
            at_ = static_cast<char *>(vec_.iov_base);
            end_ = at_ + vec_.iov_len;
        }
    }
    ~Reserved() {
        if (at_ == nullptr)
            return;
        vec_.iov_len = static_cast<size_t>(at_ - static_cast<char *>(vec_.iov_base));
        evbuffer_commit_space(buf_, &vec_, 1);
    }
    Reserved(const Reserved &) = delete;
    Reserved &operator=(const Reserved &) = delete;

    void put(const char *s, size_t n) {
        if (n <= room()) {
            memcpy(at_, s, n);
            at_ += n;
        }
    }
    void put(const char *s) { put(s, strlen(s)); }
    // `s` for display in HTML text or an attribute value.
    void put_html(const char *s) {
        for (;;) {
            // Runs of plain text go in whole.
            size_t plain = strcspn(s, "&<>\"'");
            put(s, plain);
            s += plain;
            if (*s == '\0')
                return;
            put(html_entity(*s++));
        }
    }
    // `s` percent-encoded as strencode does it into a buffer of `tosize` bytes.
    void put_encoded(const char *s, size_t tosize) {
        if (tosize <= room()) {
            strencode(at_, tosize, s);
            at_ += strlen(at_);
        }
    }
    template <typename Int> void put_decimal(Int v) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        if (ec == std::errc())
            put(digits, static_cast<size_t>(end - digits));
    }

  private:
    size_t room() const { return static_cast<size_t>(end_ - at_); }

    evbuffer *buf_;
    evbuffer_iovec vec_{};
    char *at_ = nullptr, *end_ = nullptr;
};

constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The listing's time text for `t`: "  %d  %b   %Y  %H:%M" of its local time, as strftime
// gives it in the C locale; written by hand for four-digit years, which is all but
// never wrong to assume. Empty when the time cannot be converted.
void format_mtime(time_t t, char (&out)[64]) {
    struct tm tm;
    out[0] = '\0';
    if (localtime_r(&t, &tm) == nullptr)
        return;
    int year = tm.tm_year + 1900;
    if (year < 1000 || year > 9999 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59) {
        if (strftime(out, sizeof out, "  %d  %b   %Y  %H:%M", &tm) == 0)
            out[0] = '\0';
        return;
    }
    auto two = [](char *p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    memcpy(out, "  dd  Mon   yyyy  hh:mm", 24);
    two(out + 2, tm.tm_mday);
    memcpy(out + 6, month_names[tm.tm_mon], 3);
    two(out + 12, year / 100);
    two(out + 14, year % 100);
    two(out + 18, tm.tm_hour);
    two(out + 21, tm.tm_min);
}

// format_mtime with its last result kept, since the entries of a folder often share
// their time to the second.
class MtimeText {
  public:
    const char *of(time_t t) {
        if (!known_ || t != t_) {
            format_mtime(t, text_);
            t_ = t;
            known_ = true;
        }
        return text_;
    }

  private:
    time_t t_ = 0;
    bool known_ = false;
    char text_[64];
};

// The entries of one folder, looked up relative to the folder itself when the entry
// paths are the folder's path, a slash and the name: one path step per entry instead
// of the whole path. Any other entry path is looked up whole.
class EntryLookup {
  public:
    explicit EntryLookup(const char *dirname) : path_(dirname), dir_len_(path_.size()) {
        if (!path_.empty() && path_.back() == '/')
            dirfd_ = open(dirname, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~EntryLookup() {
        if (dirfd_ >= 0)
            close(dirfd_);
    }
    EntryLookup(const EntryLookup &) = delete;
    EntryLookup &operator=(const EntryLookup &) = delete;

    // The entry path of `name`: the folder's path run together with it.
    const char *path(const char *name) {
        path_.resize(dir_len_);
        path_ += name;
        return path_.c_str();
    }
    // The status of the entry last named by path(): of a link itself, or with
    // `follow` of what it leads to.
    int status(const char *name, struct stat *sb, bool follow = false) const {
        // A whole path the system would refuse as too long keeps its failure.
        if (dirfd_ >= 0 && path_.size() < PATH_MAX)
            return fstatat(dirfd_, name, sb, follow ? 0 : AT_SYMLINK_NOFOLLOW);
        return follow ? stat(path_.c_str(), sb) : lstat(path_.c_str(), sb);
    }

  private:
    std::string path_;
    size_t dir_len_;
    int dirfd_ = -1;
};

// One table row of the listing for the entry `name`.
void add_dir_row(evbuffer *page, EntryLookup &entries, MtimeText &times, const char *name) {
    const char *path = entries.path(name);
    trace({"############# path = ", path, "\n"});

    // Room for the worst case: every byte of the name encoded and escaped.
    const size_t name_len = strlen(name);
    Reserved row(page, 9 * name_len + 1024 + 256);
    struct stat sb;
    if (entries.status(name, &sb) < 0) {
        row.put("<tr><td><a href=\"");
        row.put_encoded(name, 1024);
        row.put("\">");
        row.put_html(name);
        row.put("</a></td></tr>\n");
        return;
    }
    bool folder = S_ISDIR(sb.st_mode);
    // A link to a folder is shown as a folder, so that its listing is asked for with
    // the trailing slash; without it the links on that page would miss by a level.
    struct stat target;
    if (S_ISLNK(sb.st_mode) && entries.status(name, &target, true) == 0)
        folder = S_ISDIR(target.st_mode);
    const char *slash = folder ? "/" : "";
    row.put("<tr><td><a href=\"");
    row.put_encoded(name, 1024);
    row.put(slash);
    row.put("\">");
    row.put_html(name);
    row.put(slash);
    row.put("</a></td><td>");
    row.put(times.of(sb.st_mtime));
    row.put("</td><td>");
    row.put_decimal(static_cast<long>(sb.st_size));
    row.put("</td></tr>\n");
}

// A connection that has sent nothing yet: its read event, and the deadline of its
// request, counted from when it was accepted.
struct Waiting {
    event *ev;
    void *deadline;
};

void cannot_connect(event_base *base) {
    fprintf(stderr, "Error constructing bufferevent!");
    event_base_loopbreak(base);
}

// The bufferevent of an accepted socket, waiting for its request.
bufferevent *new_connection(event_base *base, evutil_socket_t fd, void *deadline) {
    bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr)
        return nullptr;
    bufferevent_flush(bev, EV_READ | EV_WRITE, BEV_NORMAL);
    bufferevent_setcb(bev, conn_readcb, nullptr, conn_eventcb, deadline);
    bufferevent_set_timeouts(bev, &request_timeout, &stall_timeout);
    // Writing (on by default) waits until the socket has not taken an answer at once.
    bufferevent_disable(bev, EV_WRITE);
    bufferevent_enable(bev, EV_READ);
    return bev;
}

// The first bytes of a connection, its end, its failure, or its silence for the whole
// wait: its bufferevent is made, and its callbacks take what happened as if the
// bufferevent had seen it. The bufferevent starts reading before the first event goes,
// so that the socket stays registered with the loop throughout.
void first_bytescb(evutil_socket_t fd, short what, void *arg) {
    auto *w = static_cast<Waiting *>(arg);
    // As much as one read of the bufferevent takes.
    char buf[4096];
    ssize_t n = 0;
    int err = 0;
    short events = BEV_EVENT_READING;
    if (what & EV_TIMEOUT) {
        events |= BEV_EVENT_TIMEOUT;
    } else {
        n = recv(fd, buf, sizeof buf, 0);
        short outcome = read_outcome(n);
        err = errno;
        if (outcome < 0) {
            // Nothing to read after all: wait out what is left of the time.
            timeval left = {seconds_left(w->deadline), 0};
            event_add(w->ev, &left);
            return;
        }
        events |= outcome;
    }
    event_base *base = event_get_base(w->ev);
    void *deadline = w->deadline;
    bufferevent *bev = new_connection(base, fd, deadline);
    event_free(w->ev);
    delete w;
    if (bev == nullptr) {
        cannot_connect(base);
        return;
    }
    if (n > 0) {
        // Only the bufferevent itself adds to its input; it keeps the end frozen.
        evbuffer *in = bufferevent_get_input(bev);
        evbuffer_unfreeze(in, 0);
        evbuffer_add(in, buf, static_cast<size_t>(n));
        evbuffer_freeze(in, 0);
        conn_readcb(bev, deadline);
    } else {
        errno = err;
        conn_eventcb(bev, events, nullptr);
    }
}

} // namespace

void listener_cb(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *user_data) {
    auto *base = static_cast<event_base *>(user_data);
    fputs("******************** begin call-------listener_cb\n", stdout);
    printf("fd is %d\n", fd);
    auto *w = new (std::nothrow) Waiting{nullptr, deadline_in(request_seconds)};
    if (w != nullptr)
        w->ev = event_new(base, fd, EV_READ | EV_PERSIST, first_bytescb, w);
    if (w == nullptr || w->ev == nullptr || event_add(w->ev, &request_timeout) < 0) {
        if (w != nullptr && w->ev != nullptr)
            event_free(w->ev);
        delete w;
        cannot_connect(base);
        return;
    }
    fputs("******************** end call-------listener_cb\n", stdout);
}

void listener_errorcb(evconnlistener *listener, void *user_data) {
    int err = EVUTIL_SOCKET_ERROR();
    // Descriptors kept for files are the first to give back.
    close_kept_files();
    static bool said = false;
    if (!said) {
        fprintf(stderr, "accept error: %s (new connections wait 100 ms at a time)\n",
                strerror(err));
        said = true;
    }
    evconnlistener_disable(listener);
    if (event_base_once(static_cast<event_base *>(user_data), -1, EV_TIMEOUT, resume_accepting,
                        listener, &accept_pause) < 0)
        evconnlistener_enable(listener);
}

void conn_readcb(bufferevent *bev, void *deadline) {
    begin_banner("conn_readcb");
    // One byte more than a read takes keeps the text terminated.
    char buf[4096 + 1] = {};
    char method[50] = {};
    char path[4096] = {};
    char protocol[32] = {};
    bufferevent_read(bev, buf, sizeof buf - 1);
    trace({"buf[", buf, "]\n"});
    // The widths keep each token inside its field; fields the text does not reach
    // stay empty, so the count of tokens is not needed.
    sscanf(buf, "%49[^ ] %4095[^ ] %31[^ \r\n]", method, path, protocol);
    trace({"method[", method, "], path[", path, "], protocol[", protocol, "]\n"});
    if (strcasecmp(method, "GET") == 0 && path[0] != '\0') {
        response_http(bev, method, path);
        bufferevent_setcb(bev, discard_readcb, answer_sentcb, conn_eventcb, nullptr);
        // A download may take as long as it keeps moving, whatever the peer sends.
        bufferevent_set_timeouts(bev, nullptr, &stall_timeout);
        send_now(bev);
    } else if (past(deadline)) {
        // Bytes that never make a request do not keep a connection forever.
        bufferevent_free(bev);
    }
    end_banner("conn_readcb");
}

void conn_eventcb(bufferevent *bev, short events, void *) {
    int err = errno;
    begin_banner("conn_eventcb");
    if (events & BEV_EVENT_EOF)
        puts("Connection closed.");
    else if (events & BEV_EVENT_ERROR)
        printf("Got an error on the connection: %s\n", strerror(err));

    release_input(bev);
    bool answer_queued = evbuffer_get_length(bufferevent_get_output(bev)) > 0;
    if ((events & BEV_EVENT_EOF) && answer_queued && !(events & BEV_EVENT_ERROR))
        bufferevent_setcb(bev, nullptr, free_when_sentcb, conn_eventcb, nullptr);
    else
        bufferevent_free(bev);
    end_banner("conn_eventcb");
}

void signal_cb(evutil_socket_t, short, void *user_data) {
    auto *base = static_cast<event_base *>(user_data);
    timeval delay = {1, 0};
    puts("Caught an interrupt signal; exiting cleanly in one seconds.");
    event_base_loopexit(base, &delay);
}

int response_http(bufferevent *bev, const char *method, char *path) {
    if (strcasecmp(method, "GET") != 0)
        return 0;
    strdecode(path, path);
    // A decoded %00 may end the text at once; the resource path is then empty.
    const char *pf = path[0] != '\0' ? path + 1 : path;
    if (strcmp(path, "/") == 0 || strcmp(path, "/.") == 0)
        pf = "./";
    trace({"***** http Request Resource Path =  ", path, ", pf = ", pf, "\n"});

    if (leaves_root(pf)) {
        send_error(bev);
        return -1;
    }
    // Opening first takes one look-up for the common case, a file that can be read.
    // When that fails, the resource's status and then a second open decide, so that a
    // folder that cannot be read is still listed and a failure names its own reason.
    int64_t len = 0;
    bool is_dir = false, kept = false;
    int fd = open_kept_body(pf, &len, &is_dir, &kept);
    if (fd < 0) {
        struct stat sb;
        if (stat(pf, &sb) < 0)
            return lookup_failed(bev);
        is_dir = S_ISDIR(sb.st_mode);
        if (!is_dir && (fd = open_kept_body(pf, &len, &is_dir, &kept)) < 0)
            return lookup_failed(bev);
    }
    if (is_dir) {
        if (fd >= 0)
            close(fd);
        return send_dir(bev, pf);
    }
    send_header(bev, 200, "OK", get_file_type(pf), len);
    add_body(bev, fd, len, kept);
    return 0;
}

const char *get_file_type(const char *name) {
    const char *dot = strrchr(name, '.');
    if (dot == nullptr)
        return plain_type;
    for (const FileType &row : file_types)
        if (strcmp(dot, row.ext) == 0)
            return row.type;
    return plain_type;
}

int send_header(bufferevent *bev, int no, const char *desp, const char *type, int64_t len) {
    // Room for the fixed text, the two texts and the two numbers.
    Reserved head(bufferevent_get_output(bev), strlen(desp) + strlen(type) + 128);
    head.put("HTTP/1.1 ");
    head.put_decimal(no);
    head.put(" ");
    head.put(desp);
    head.put("\r\nContent-Type:");
    head.put(type);
    head.put("\r\nContent-Length:");
    head.put_decimal(len);
    head.put("\r\nConnection: close\r\n\r\n");
    return 0;
}

int send_error(bufferevent *bev) {
    int64_t len = 0;
    bool is_dir = false, kept = false;
    int fd = open_kept_body("404.html", &len, &is_dir, &kept);
    send_header(bev, 404, "File Not Found", "text/html", fd < 0 ? 0 : len);
    if (fd >= 0)
        add_body(bev, fd, len, kept);
    return 0;
}

int send_file_to_http(int fd, bufferevent *bev, int64_t len) {
    evbuffer *out = bufferevent_get_output(bev);
    // A small body is copied behind the head, so that both leave in one write. A
    // larger one is streamed from the file (sendfile where it can) as the socket
    // takes it, so that an answer's memory does not grow with the file; the output
    // buffer then closes fd.
    if (len > 0 && len <= small_body_max) {
        copy_body(out, fd, len);
        close(fd);
    } else if (len <= 0 || evbuffer_add_file(out, fd, 0, len) != 0) {
        close(fd);
    }
    return 0;
}

int send_dir(bufferevent *bev, const char *dirname) {
    // The page is assembled first so that the header can carry its length.
    EvbufferPtr page(evbuffer_new());
    if (!page) {
        send_header(bev, 200, "OK", get_file_type(".html"), 0);
        return 0;
    }
    evbuffer *p = page.get();
    {
        // Room for the fixed text and the path escaped twice, each byte at worst an
        // entity of 6.
        Reserved head(p, 12 * strlen(dirname) + 256);
        head.put("<html><head><meta charset=\"utf-8\"><title>");
        head.put_html(dirname);
        head.put("</title></head><body><h1>当前目录：");
        head.put_html(dirname);
        head.put("</h1><table>");
    }

    DirNames entries(dirname);
    EntryLookup lookup(dirname);
    MtimeText times;
    for (const char *name : entries.names())
        add_dir_row(p, lookup, times, name);
    evbuffer_add_printf(p, "</table></body></html>");
    puts("################# Dir Read OK !!!!!!!!!!!!!!");

    send_header(bev, 200, "OK", get_file_type(".html"),
                static_cast<int64_t>(evbuffer_get_length(p)));
    evbuffer_add_buffer(bufferevent_get_output(bev), p);
    return 0;
}

void close_kept_files() {
    kept_files.clear();
}

void strdecode(char *to, const char *from) {
    while (*from != '\0') {
        if (from[0] == '%' && is_hex(from[1]) && is_hex(from[2])) {
            *to++ = static_cast<char>(hexit(from[1]) * 16 + hexit(from[2]));
            from += 3;
        } else {
            *to++ = *from++;
        }
    }
    *to = '\0';
}

int hexit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

void strencode(char *to, size_t tosize, const char *from) {
    if (tosize == 0)
        return;
    size_t tolen = 0;
    // Room for one more encoded byte and the terminator is kept at every step.
    for (; *from != '\0' && tolen + 4 < tosize; from++) {
        auto c = static_cast<unsigned char>(*from);
        if (unreserved[c]) {
            to[tolen++] = static_cast<char>(c);
        } else {
            to[tolen++] = '%';
            to[tolen++] = hex_digits[c >> 4];
            to[tolen++] = hex_digits[c & 15];
        }
    }
    to[tolen] = '\0';
}
