// The listing page: the folder's names, the lookup of each entry, and the rows with
// their time text.
#include "listing.h"

#include "answers.h"
#include "body.h"
#include "trace.h"
#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <event2/buffer.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct EvbufferFree {
    void operator()(evbuffer *b) const { evbuffer_free(b); }
};
using EvbufferPtr = std::unique_ptr<evbuffer, EvbufferFree>;

// The names of a folder's entries in byte order, which is alphasort's order in the C
// locale that the server runs in, kept in one block. Empty when the folder cannot be
// read to its end, error() then telling why.
class DirNames {
  public:
    explicit DirNames(const char *dirname) {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(dirname), closedir);
        if (!dir) {
            error_ = errno;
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
        names_.reserve(starts.size());
        for (size_t at : starts)
            names_.push_back(text_.data() + at);
        std::sort(names_.begin(), names_.end(),
                  [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    }
    const std::vector<const char *> &names() const { return names_; }
    int error() const { return error_; }

  private:
    int error_ = 0;
    std::string text_;
    std::vector<const char *> names_;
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

// The listing's time text for `t`: "  %d  %b   %Y  %H:%M" of its local time, in the C
// locale that the server runs in; empty when the time cannot be converted.
void format_mtime(time_t t, char (&text)[64]) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr ||
        strftime(text, sizeof text, "  %d  %b   %Y  %H:%M", &tm) == 0)
        text[0] = '\0';
}

// One table row of the listing for the entry `name`.
void add_dir_row(Writer &page, EntryLookup &entries, const char *name) {
    const char *path = entries.path(name);
    trace_entry(path);

    struct stat sb;
    if (entries.status(name, &sb) < 0) {
        page.put("<tr><td><a href=\"");
        page.put_encoded(name, 1024);
        page.put("\">");
        page.put_html(name);
        page.put("</a></td></tr>\n");
        return;
    }
    bool folder = S_ISDIR(sb.st_mode);
    // A link to a folder is shown as a folder, so that its listing is asked for with
    // the trailing slash; without it the links on that page would miss by a level.
    struct stat target;
    if (S_ISLNK(sb.st_mode) && entries.status(name, &target, true) == 0)
        folder = S_ISDIR(target.st_mode);
    const char *slash = folder ? "/" : "";
    char time_text[64];
    format_mtime(sb.st_mtime, time_text);
    page.put("<tr><td><a href=\"");
    page.put_encoded(name, 1024);
    page.put(slash);
    page.put("\">");
    page.put_html(name);
    page.put(slash);
    page.put("</a></td><td>");
    page.put(time_text);
    page.put("</td><td>");
    page.put_decimal(static_cast<long>(sb.st_size));
    page.put("</td></tr>\n");
}

} // namespace

int send_dir(bufferevent *bev, const char *dirname, bool body) {
    DirNames entries(dirname);
    // A folder that cannot be read is listed empty, unless the server itself is short
    // of descriptors or memory.
    if (short_of_resources(entries.error()))
        return send_unavailable(bev);
    // The page is assembled first so that the header can carry its length.
    EvbufferPtr page(evbuffer_new());
    if (!page)
        throw std::bad_alloc();
    {
        Writer out(page.get(), 4096);
        out.put("<html><head><meta charset=\"utf-8\"><title>");
        out.put_html(dirname);
        out.put("</title></head><body><h1>当前目录：");
        out.put_html(dirname);
        out.put("</h1><table>");
        EntryLookup lookup(dirname);
        for (const char *name : entries.names())
            add_dir_row(out, lookup, name);
        out.put("</table></body></html>");
    }
    trace_listing_done();

    send_header(bev, 200, "OK", get_file_type(".html"),
                static_cast<int64_t>(evbuffer_get_length(page.get())));
    if (body)
        evbuffer_add_buffer(bufferevent_get_output(bev), page.get());
    return 0;
}
