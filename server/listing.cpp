// The listing page: the lookup of each of the folder's entries into a table, the rows
// written from that table as the socket takes them, and the budget for the memory of
// all listings being sent.
#include "listing.h"

#include "answers.h"
#include "body.h"
#include "encoding.h"
#include "folder_names.h"
#include "time_text.h"
#include "trace.h"
#include "writer.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr size_t text_length(const char *literal) {
    return std::char_traits<char>::length(literal);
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
    // The status of the entry last named by path(), of a link itself.
    int status(const char *name, struct stat *sb) const {
        // A whole path the system would refuse as too long keeps its failure.
        if (folder_ >= 0 && path_.size() < PATH_MAX)
            return fstatat(folder_, name, sb, AT_SYMLINK_NOFOLLOW);
        return lstat(path_.c_str(), sb);
    }

  private:
    std::string path_;
    size_t dir_len_;
    int folder_ = -1;
};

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
    // A link is described itself, a file row: asked for without the slash, a link to
    // a folder is redirected into it.
    return {sb.st_mtime, static_cast<int64_t>(sb.st_size),
            S_ISDIR(sb.st_mode) ? Entry::Folder : Entry::File};
}

// The row of `name` for `e`, all but its ending row_close.
void put_row(Writer &page, const DirNames::Name &name, const Entry &e) {
    page.put(row_open);
    page.put_encoded(name.text, link_encoded_max);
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
    UniqueFd folder(found >= 0 ? open_folder(found)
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
