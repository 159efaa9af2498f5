// The listing page: the folder's names, the lookup of each entry into a table, the
// rows with their time text, written from that table as the socket takes them, and
// the budget for the memory of all listings being sent.
#include "listing.h"

#include "answers.h"
#include "body.h"
#include "encoding.h"
#include "trace.h"
#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Link targets are encoded as into a buffer of this size: every name of up to 255
// bytes fits whole.
constexpr size_t encoded_max = 1024;

constexpr size_t text_length(const char *literal) {
    return std::char_traits<char>::length(literal);
}

// The length of `s` once escaped for HTML text.
size_t html_length(const char *s, size_t n) {
    size_t len = 0;
    for (const char *end = s + n; s < end;) {
        const size_t plain = html_plain_run(s);
        len += plain;
        s += plain;
        if (s >= end)
            break;
        len += strlen(html_entity(*s++));
    }
    return len;
}

// The names of a folder's entries in byte order, which is alphasort's order in the C
// locale that the server runs in, kept in one block. Empty when the folder cannot be
// read to its end, error() then telling why.
class DirNames {
  public:
    // The names read through `folder`, a folder open for reading, which stays the
    // caller's; with -1 no names, for the reason `open_error`.
    DirNames(int folder, int open_error) {
        error_ = open_error;
        if (folder < 0)
            return;
        // The scan reads through a descriptor of its own, which closedir closes.
        const int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
        std::unique_ptr<DIR, int (*)(DIR *)> dir(own >= 0 ? fdopendir(own) : nullptr, closedir);
        if (!dir) {
            error_ = errno;
            if (own >= 0)
                close(own);
            return;
        }
        std::vector<size_t> starts;
        for (;;) {
            errno = 0;
            const dirent *e = readdir(dir.get());
            if (e == nullptr) {
                error_ = errno;
                if (error_ != 0)
                    return;
                break;
            }
            starts.push_back(text_.size());
            text_.append(e->d_name, strlen(e->d_name) + 1);
        }
        text_.shrink_to_fit(); // kept names hold no room to grow
        sort_names(starts);
    }
    // A name with its length, and the lengths of its link target and of its text in
    // a listing's rows, which every listing of the kept names would work out again
    // for the page's length: worked out once, the 1000-entry listing goes 1.07 times
    // as fast.
    struct Name {
        const char *text;
        uint32_t len;      // at most 255, as readdir gives names
        uint16_t link_len; // at most three bytes for each of the name's
        uint16_t html_len; // at most six bytes for each of the name's
    };
    const std::vector<Name> &names() const { return names_; }
    int error() const { return error_; }
    // The memory the names take: their text and the sorted index.
    size_t bytes() const { return text_.capacity() + names_.capacity() * sizeof(Name); }
    // How many listings being sent hold these names; while any does, their memory
    // counts against the listings' budget.
    mutable unsigned streams = 0;

  private:
    // A name and its first eight bytes as one number, in the same order as the bytes
    // (zeros past its end): most pairs of names are told apart by one comparison of
    // numbers, and only names sharing eight bytes are compared as text from there.
    // On a folder of 1000 random names this sorts fast enough to serve the listing
    // 6-10% faster than a plain strcmp sort.
    struct Keyed {
        uint64_t head;
        const char *name;
        size_t len;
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
        for (size_t i = 0; i < starts.size(); i++) {
            const size_t end = i + 1 < starts.size() ? starts[i + 1] : text_.size();
            keyed.push_back(
                {head_of(text_.data() + starts[i]), text_.data() + starts[i], end - starts[i] - 1});
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
            if (a.head != b.head)
                return a.head < b.head;
            // Equal heads with a last byte of zero are equal names that end early.
            return (a.head & 0xff) != 0 && strcmp(a.name + 8, b.name + 8) < 0;
        });
        names_.reserve(keyed.size());
        for (const Keyed &k : keyed)
            names_.push_back({k.name, static_cast<uint32_t>(k.len),
                              static_cast<uint16_t>(strencode_length(encoded_max, k.name)),
                              static_cast<uint16_t>(html_length(k.name, k.len))});
    }

    int error_ = 0;
    std::string text_;
    std::vector<Name> names_;
};

// A folder whose names take more memory than this is read afresh for each listing:
// 100,000 names of 20 bytes take under 4 MiB. Bounding the bytes rather than the
// count (10,000 names) serves the folders of 10,000 and 100,000 entries 1.17 and
// 1.23 times as fast.
constexpr size_t kept_names_bytes_max = 8 << 20;

struct KeptNames {
    struct stat sb;
    std::shared_ptr<const DirNames> names;
};
KeptNames kept;

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The sorted names of the folder open for reading as `folder` (-1 when it could not be
// opened, for the reason `open_error`). Those of the folder listed last are kept, and
// given again while the folder's status is as it was: adding, removing or renaming an
// entry changes a folder's times, and so does a change of its mode or owner. The key
// and the names both come through the one descriptor, so that they are of one folder
// whatever its path leads to meanwhile. Not reading and sorting the names again serves
// a listing of 1000 entries 1.4 times as fast.
std::shared_ptr<const DirNames> folder_names(int folder, int open_error) {
    struct stat sb;
    bool known = folder >= 0 && fstat(folder, &sb) == 0;
    if (known && kept.names && sb.st_dev == kept.sb.st_dev && sb.st_ino == kept.sb.st_ino &&
        same_time(sb.st_mtim, kept.sb.st_mtim) && same_time(sb.st_ctim, kept.sb.st_ctim))
        return kept.names;
    auto fresh = std::make_shared<const DirNames>(folder, open_error);
    const time_t settled = time(nullptr) - settled_seconds;
    if (known && fresh->error() == 0 && fresh->bytes() <= kept_names_bytes_max &&
        sb.st_mtim.tv_sec < settled && sb.st_ctim.tv_sec < settled && times_maintained(folder)) {
        kept.sb = sb;
        kept.names = fresh;
    }
    return fresh;
}

// The entries of one folder, looked up relative to the folder's descriptor when the
// entry paths are the folder's path, a slash and the name: the entries of the folder
// whose names were read, one path step each. Any other entry path is looked up whole.
class EntryLookup {
  public:
    // `folder` stays the caller's; -1 looks every entry path up whole.
    EntryLookup(const char *dirname, int folder) : path_(dirname), dir_len_(path_.size()) {
        if (!path_.empty() && path_.back() == '/')
            folder_ = folder;
    }

    // The entry path of `name`: the folder's path run together with it.
    const char *path(const char *name, size_t len) {
        path_.resize(dir_len_);
        path_.append(name, len);
        return path_.c_str();
    }
    // The status of the entry last named by path(): of a link itself, or with
    // `follow` of what it leads to.
    int status(const char *name, struct stat *sb, bool follow = false) const {
        // A whole path the system would refuse as too long keeps its failure.
        if (folder_ >= 0 && path_.size() < PATH_MAX)
            return fstatat(folder_, name, sb, follow ? 0 : AT_SYMLINK_NOFOLLOW);
        return follow ? stat(path_.c_str(), sb) : lstat(path_.c_str(), sb);
    }

  private:
    std::string path_;
    size_t dir_len_;
    int folder_ = -1;
};

constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local day converted last, [start, end) in UTC seconds, over which the zone's
// offset was found the same at the start, the middle and the end; `date` is the
// local time at its start. A listing forgets it as it begins (see forget_local_day).
struct LocalDay {
    time_t start = 0, end = 0;
    struct tm date;
};
LocalDay local_day;

void forget_local_day() {
    local_day.end = local_day.start;
}

bool same_day(const struct tm &a, const struct tm &b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_gmtoff == b.tm_gmtoff && a.tm_isdst == b.tm_isdst;
}

// Learns the local day of `t`, whose local time is `tm`, when its offset is one
// throughout; a day with a change of offset, or a leap second, is not learnt.
void learn_local_day(time_t t, const struct tm &tm) {
    if (tm.tm_sec > 59)
        return;
    const time_t start = t - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    struct tm first, middle, last;
    const time_t end = start + 86400, noon = start + 43200, late = end - 1;
    if (localtime_r(&start, &first) == nullptr || localtime_r(&noon, &middle) == nullptr ||
        localtime_r(&late, &last) == nullptr)
        return;
    if (!same_day(first, tm) || !same_day(middle, tm) || !same_day(last, tm) ||
        first.tm_hour != 0 || first.tm_min != 0 || first.tm_sec != 0 || last.tm_hour != 23 ||
        last.tm_min != 59 || last.tm_sec != 59)
        return;
    local_day = {start, end, first};
}

// The local time of `t`: within the day converted last by arithmetic, else through
// localtime_r (which takes a lock and searches the zone's changes each time). On the
// folder of 1000 entries an hour apart this serves the listing 1.05 to 1.10 times as
// fast (medians of two interleaved runs).
bool local_time(time_t t, struct tm &tm) {
    if (t >= local_day.start && t < local_day.end) {
        const auto secs = static_cast<int>(t - local_day.start);
        tm = local_day.date;
        tm.tm_hour = secs / 3600;
        tm.tm_min = secs / 60 % 60;
        tm.tm_sec = secs % 60;
        return true;
    }
    if (localtime_r(&t, &tm) == nullptr)
        return false;
    learn_local_day(t, tm);
    return true;
}

// The listing's time text for `t`: "  %d  %b   %Y  %H:%M" of its local time, as strftime
// gives it in the C locale; written by hand for four-digit years (which serves a
// listing of entries with distinct times about 5% faster than strftime), through
// strftime for any other. Empty when the time cannot be converted.
void format_mtime(time_t t, char (&out)[64]) {
    struct tm tm;
    out[0] = '\0';
    if (!local_time(t, tm))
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

// What a listing learned of one entry: enough to write its row later, as the socket
// takes the rows before it.
struct Entry {
    enum Kind : uint8_t { Unknown, File, Folder };
    time_t mtime;
    int64_t size;
    Kind kind; // Unknown: its status could not be had, and it gets the short row
};

// The fixed pieces of the rows, in their order. A short row is row_open, the link
// target, link_close, the text and short_close; a full row carries the kind's slash
// after the target and the text, then time_open, the time text, size_open, the size
// and row_close.
constexpr char row_open[] = "<tr><td><a href=\"";
constexpr char link_close[] = "\">";
constexpr char short_close[] = "</a></td></tr>\n";
constexpr char time_open[] = "</a></td><td>";
constexpr char size_open[] = "</td><td>";
constexpr char row_close[] = "</td></tr>\n";
constexpr char page_head_1[] = "<html><head><meta charset=\"utf-8\"><title>";
constexpr char page_head_2[] = "</title></head><body><h1>当前目录：";
constexpr char page_head_3[] = "</h1><table>";
constexpr char page_tail[] = "</table></body></html>";
// The short row ends with the full row's ending too, so every row can end in it.
static_assert(std::string_view(short_close).ends_with(row_close));

size_t decimal_length(int64_t v) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    return static_cast<size_t>(end - digits);
}

// The length of format_mtime's text for `t`. A time more than two days inside the
// years 1000 to 9999 (UTC) has a four-digit year in every zone, and its text is
// always 23 bytes; any other time is converted to tell.
size_t mtime_length(time_t t) {
    constexpr time_t year_1000 = -30610224000, year_10000 = 253402300800;
    constexpr time_t margin = 2 * 86400;
    if (t > year_1000 + margin && t < year_10000 - margin)
        return text_length("  dd  Mon   yyyy  hh:mm");
    char text[64];
    format_mtime(t, text);
    return strlen(text);
}

// The length of the row of `name` for `e`.
size_t row_length(const DirNames::Name &name, const Entry &e) {
    size_t len = text_length(row_open) + name.link_len + text_length(link_close) + name.html_len;
    if (e.kind == Entry::Unknown)
        return len + text_length(short_close);
    const size_t slashes = e.kind == Entry::Folder ? 2 : 0;
    return len + slashes + text_length(time_open) + mtime_length(e.mtime) + text_length(size_open) +
           decimal_length(e.size) + text_length(row_close);
}

// Looks the entry `name` up for its row.
Entry look_up(EntryLookup &entries, const DirNames::Name &name) {
    trace_entry(entries.path(name.text, name.len));
    struct stat sb;
    if (entries.status(name.text, &sb) < 0)
        return {0, 0, Entry::Unknown};
    bool folder = S_ISDIR(sb.st_mode);
    // A link to a folder is shown as a folder, so that its listing is asked for with
    // the trailing slash; without it the links on that page would miss by a level.
    struct stat target;
    if (S_ISLNK(sb.st_mode) && entries.status(name.text, &target, true) == 0)
        folder = S_ISDIR(target.st_mode);
    return {sb.st_mtime, static_cast<int64_t>(sb.st_size), folder ? Entry::Folder : Entry::File};
}

// The row of `name` for `e`, all but its ending row_close.
void put_row(Writer &page, const DirNames::Name &name, const Entry &e) {
    page.put(row_open);
    page.put_encoded(name.text, encoded_max);
    if (e.kind == Entry::Unknown) {
        page.put(link_close);
        page.put_html(name.text);
        page.put(short_close, text_length(short_close) - text_length(row_close));
        return;
    }
    const char *slash = e.kind == Entry::Folder ? "/" : "";
    char time_text[64];
    format_mtime(e.mtime, time_text);
    page.put(slash);
    page.put(link_close);
    page.put_html(name.text);
    page.put(slash);
    page.put(time_open);
    page.put(time_text);
    page.put(size_open);
    page.put_decimal(e.size);
}

// The memory that all listings being sent may hold: their tables of entries, the rows
// queued and not yet sent, and the names they list (each set once). A listing that
// would take more is answered with 503, as when the server is short of memory, rather
// than made to wait: a waiting client would hold its connection and request, with no
// bound on how many would wait or for how long. A listing is never refused while none
// is held, so that any folder can be listed. Against building each page whole, 300
// clients that read nothing of a 2.8 MB page leave the server at 39 MiB, not 588.
constexpr size_t pages_budget = 32 << 20;
size_t pages_held = 0;

// The rows are written a batch at a time: the first with the page's head, the next
// whenever the output holds less than a batch, so that a page held for a client that
// does not read takes its table and at most two batches, not the whole page.
constexpr size_t batch_bytes = 32 << 10;

// A listing being sent: its names and table, and the next row to write. It lives as
// long as the output holds a batch of it: each batch ends in a piece that refers to
// the fixed row_close or page_tail, whose release counts the batches down. When the
// last batch goes while rows are left, either the output has sent it (and the drain
// callback, which runs at once, queues the next) or the output has been freed with
// its connection; the check event, run from the loop later, tells the two apart.
struct PageStream {
    std::shared_ptr<const DirNames> names;
    std::vector<Entry> entries;
    size_t next = 0; // the next row to write
    size_t held = 0; // what it holds of pages_budget
    evbuffer *out = nullptr;
    evbuffer_cb_entry *drain = nullptr;
    event *check = nullptr;
    unsigned queued = 0;      // batches in the output, not yet released
    bool done = false;        // nothing more will be queued
    bool holds_names = false; // counted in names->streams

    ~PageStream() {
        pages_held -= held;
        if (holds_names && --names->streams == 0)
            pages_held -= names->bytes();
        if (check != nullptr)
            event_free(check);
    }
};

void batch_released(const void *, size_t, void *arg) {
    auto *s = static_cast<PageStream *>(arg);
    if (--s->queued > 0)
        return;
    if (s->done)
        delete s;
    else
        event_active(s->check, EV_TIMEOUT, 1);
}

void check_cb(evutil_socket_t, short, void *arg) {
    auto *s = static_cast<PageStream *>(arg);
    if (s->queued == 0)
        delete s; // the output went with its connection
}

// Queues the next batch of rows, and the page's tail after the last row; throws
// std::bad_alloc when the output cannot take it.
void queue_batch(PageStream *s) {
    const auto &names = s->names->names();
    const char *end = row_close;
    size_t end_len = text_length(row_close);
    {
        Writer page(s->out, batch_bytes - 512);
        const size_t start = evbuffer_get_length(s->out);
        put_row(page, names[s->next], s->entries[s->next]);
        for (s->next++; s->next < names.size(); s->next++) {
            if (evbuffer_get_length(s->out) + page.pending() - start >= batch_bytes)
                break;
            page.put(row_close);
            put_row(page, names[s->next], s->entries[s->next]);
        }
        if (s->next == names.size()) {
            page.put(row_close);
            end = page_tail;
            end_len = text_length(page_tail);
        }
    }
    if (evbuffer_add_reference(s->out, end, end_len, batch_released, s) != 0)
        throw std::bad_alloc();
    s->queued++;
    if (end == page_tail) {
        s->done = true;
        if (s->drain != nullptr)
            evbuffer_cb_clear_flags(s->out, s->drain, EVBUFFER_CB_ENABLED);
    }
}

// Tops the output up with the next batch once it holds less than one. Short of memory
// for a batch, the page ends early, and the peer sees fewer bytes than its length.
void page_drained(evbuffer *out, const evbuffer_cb_info *info, void *arg) {
    auto *s = static_cast<PageStream *>(arg);
    if (info->n_deleted == 0 || s->done)
        return;
    try {
        while (!s->done && evbuffer_get_length(out) < batch_bytes)
            queue_batch(s);
    } catch (const std::bad_alloc &) {
        s->done = true;
        evbuffer_cb_clear_flags(out, s->drain, EVBUFFER_CB_ENABLED);
        if (s->queued == 0)
            event_active(s->check, EV_TIMEOUT, 1);
    }
}

} // namespace

int send_dir(bufferevent *bev, const char *dirname, bool body, int found) {
    // The folder is opened for reading once, and everything else is asked of that
    // descriptor.
    UniqueFd named(found);
    UniqueFd folder(found >= 0 ? openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int open_error = folder.get() < 0 ? errno : 0;
    named.reset();
    auto stream = std::make_unique<PageStream>();
    stream->names = folder_names(folder.get(), open_error);
    const DirNames &names = *stream->names;
    // A folder that cannot be read is listed empty, unless the server itself is short
    // of descriptors or memory.
    if (short_of_resources(names.error()))
        return send_unavailable(bev);
    const size_t count = names.names().size();
    if (body && count > 0) {
        const size_t need =
            count * sizeof(Entry) + 2 * batch_bytes + (names.streams == 0 ? names.bytes() : 0);
        if (pages_held > 0 && pages_held + need > pages_budget)
            return send_unavailable(bev);
        stream->held = count * sizeof(Entry) + 2 * batch_bytes;
        pages_held += stream->held;
        stream->holds_names = true;
        if (names.streams++ == 0)
            pages_held += names.bytes();
    }

    // The zone's offsets are learnt afresh for each page.
    forget_local_day();
    // Every entry is looked up before the header goes, which carries the page's length.
    const size_t title_len = html_length(dirname, strlen(dirname));
    int64_t len =
        static_cast<int64_t>(text_length(page_head_1) + title_len + text_length(page_head_2) +
                             title_len + text_length(page_head_3) + text_length(page_tail));
    stream->entries.reserve(count);
    EntryLookup lookup(dirname, folder.get());
    for (const DirNames::Name &name : names.names()) {
        stream->entries.push_back(look_up(lookup, name));
        len += static_cast<int64_t>(row_length(name, stream->entries.back()));
    }
    trace_listing_done();

    send_header(bev, 200, "OK", get_file_type(".html"), len);
    if (!body)
        return 0;
    evbuffer *out = bufferevent_get_output(bev);
    {
        Writer head(out, 512);
        head.put(page_head_1);
        head.put_html(dirname);
        head.put(page_head_2);
        head.put_html(dirname);
        head.put(page_head_3);
    }
    if (count == 0) {
        if (evbuffer_add(out, page_tail, text_length(page_tail)) != 0)
            throw std::bad_alloc();
        return 0;
    }
    stream->out = out;
    stream->check = event_new(bufferevent_get_base(bev), -1, 0, check_cb, stream.get());
    if (stream->check == nullptr)
        throw std::bad_alloc();
    queue_batch(stream.get());
    // From here the batches in the output hold the stream.
    PageStream *s = stream.release();
    if (!s->done) {
        s->drain = evbuffer_add_cb(out, page_drained, s);
        if (s->drain == nullptr) {
            s->done = true; // the output holds a batch, whose release frees the stream
            throw std::bad_alloc();
        }
    }
    return 0;
}
