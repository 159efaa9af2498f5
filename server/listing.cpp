// The listing page: a folder's names read and each entry looked up into a table, a
// slice at a time; the rows written from that table as the socket takes them; and the
// one memory budget of all listings, with the line of listings that wait for room.
//
// A listing's stages:
//   Waiting    in line for room in the budget or a turn to be prepared, at most
//              wait_max; then 503
//   Reading    its folder's names read and sorted (unless a listing of the folder
//              unchanged holds them already)
//   LookingUp  each entry's status read into the table
//   Tracing    the request's trace written, its entry lines a slice at a time (a
//              listing that went on from the loop; one at a time)
//   Sending    the rows queued a batch at a time as the output drains
// The first slice runs within the request's callback, so that a small folder is
// answered at once; what is left runs a slice per loop round, from a zero timer, so
// that the loop polls its sockets between slices.
#include "listing.h"

#include "answers.h"
#include "body.h"
#include "clock.h"
#include "encoding.h"
#include "folder_names.h"
#include "listing_page.h"
#include "time_text.h"
#include "trace.h"
#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>

namespace {

// The longest a slice of a listing's work runs before the loop goes on, on the work
// clock (clock.h), which a test's driven clock leaves alone.
constexpr int64_t slice_ns = 4'000'000;
// The clock is asked once per this many entries looked up.
constexpr unsigned clock_every = 64;

// The entries of one folder, looked up relative to the folder's descriptor when the
// entry paths are the folder's path, a slash and the name: the entries of the folder
// whose names were read, one path step each. Any other entry path is looked up whole.
class EntryLookup {
  public:
    // `folder` stays the caller's; -1 looks every entry path up whole.
    EntryLookup(const std::string &dirname, int folder) : path_(dirname), dir_len_(path_.size()) {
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

// Looks the entry `name` up for its row.
Entry look_up(const EntryLookup &entries, const DirNames::Name &name) {
    struct stat sb;
    if (entries.status(name.text, &sb) < 0)
        return {0, 0, Entry::Unknown};
    // A link is described itself, a file row: asked for without the slash, a link to
    // a folder is redirected into it.
    return {sb.st_mtime, static_cast<int64_t>(sb.st_size),
            S_ISDIR(sb.st_mode) ? Entry::Folder : Entry::File};
}

// The memory that all listings may hold: their tables of entries, the names they list
// (each folder's once), the names being read, and the rows queued and not yet sent.
// Against building each page whole, a client that reads nothing of a large page
// holds only its table and the rows queued. A listing that finds the budget spent
// waits in line for room, never more than wait_max; a listing may always start when
// none holds anything, so that any folder can be listed. A small folder's listing (a
// folder whose status gives room for at most small_entries names) may also use a
// reserve beyond the budget, so that a few large listings never make the small ones
// wait.
constexpr size_t pages_budget = 32 << 20;
constexpr size_t small_reserve = 8 << 20;
constexpr size_t small_entries = 4096;
// Large listings prepared at once, each a slice per loop round; the others wait their
// turn, so that the loop turns quickly and what listings hold is bounded.
constexpr unsigned preparing_max = 2;
// How long a listing waits in line, and how long a listing being sent may hold its
// memory without its client taking any of it while others wait: it is then ended.
// Both are on the rules' clock (clock.h), as is each listing's `since`.
constexpr int64_t wait_max_ns = 10'000'000'000;
constexpr int64_t overstay_ns = 2'000'000'000;
// Up to this many listings in line start in the order they came; past it, the newest
// first.
constexpr size_t fair_line = 8;
// How often the line is looked at while listings wait.
constexpr int64_t line_check_ns = 250'000'000;

// The rows are written a batch at a time: the first with the page's head, the next
// whenever the output holds less than a batch, so that a page held for a client that
// does not read takes its table and at most two batches, not the whole page.
constexpr size_t batch_bytes = 32 << 10;

enum class Stage : uint8_t { Waiting, Reading, LookingUp, Tracing, Sending };

} // namespace

// A listing, from its request to the last batch of its page. While Sending it lives as
// long as the output holds a batch of it: each batch ends in a piece that refers to the
// fixed row_close or page_tail, whose release counts the batches down. When the last
// batch goes while rows are left, either the output has sent it (and the drain
// callback, which runs at once, queues the next) or the output has been freed with its
// connection; the work event, run from the loop later, tells the two apart.
struct Listing {
    Listing(bufferevent *b, const char *name, bool with_body)
        : bev(b), out(bufferevent_get_output(b)), dirname(name), body(with_body) {}
    ~Listing();
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    bufferevent *bev;
    evbuffer *out;
    std::string dirname;
    bool body;
    UniqueFd folder; // open for reading; the lookups are made relative to it
    struct stat sb = {};
    bool known = false; // sb is the folder's status
    int open_error = 0;
    // The connection's, while it is attached (owner.arg not null).
    ListingOwner owner = {};
    TraceBlock trace; // the request's held lines, when pending
    bool pending = false;
    bool small = false;
    Stage stage = Stage::Waiting;
    int64_t since = 0;    // when it began to wait; when its client last took some of it
    int unsent = INT_MAX; // the socket's send queue when the client last took some
    std::shared_ptr<DirNames> reading;
    std::shared_ptr<const DirNames> names;
    std::vector<Entry> entries;
    size_t traced = 0; // entry lines traced so far
    int64_t len = 0;   // the page's length, once every entry is looked up
    size_t next = 0;   // the next row to write
    size_t held = 0;   // what it holds of pages_held, the names aside
    bool holds_names = false;
    bool preparing = false; // counted in preparing_large
    bool claimed = false;   // holds the trace's claim, writing its block
    event *work = nullptr;  // the next slice; once Sending, the check after a last batch
    evbuffer_cb_entry *drain = nullptr;
    unsigned queued = 0; // batches in the output, not yet released
    bool done = false;   // nothing more will be queued
    bool detached = false;
    std::list<Listing *>::iterator at; // in `listings`
};

namespace {

size_t pages_held = 0;
unsigned preparing_large = 0;
std::list<Listing *> listings; // every listing that lives
std::deque<Listing *> line;    // those Waiting, in the order they came
event *line_event = nullptr;   // looks at the line; lives while it is not empty
ListingCounts counts;

void line_cb(evutil_socket_t, short, void *);

// Brings what `l` holds of the budget up to date.
void account(Listing *l) {
    size_t now = l->entries.capacity() * sizeof(Entry);
    if (l->reading)
        now += l->reading->bytes();
    if (l->body && l->stage == Stage::Sending)
        now += std::min<size_t>(static_cast<size_t>(l->len), 2 * batch_bytes);
    pages_held += now - l->held;
    l->held = now;
}

// Counts the names of `l` once in the budget for all the listings that hold them.
void hold_names(Listing *l) {
    l->holds_names = true;
    if (l->names->streams++ == 0)
        pages_held += l->names->bytes();
}

bool may_start(const Listing *l) {
    if (l->small)
        return pages_held == 0 || pages_held < pages_budget + small_reserve;
    return preparing_large < preparing_max && (pages_held == 0 || pages_held < pages_budget);
}

// Looks at the line again from the loop, soon (`now`) or after line_check.
void check_line(bool now) {
    if (line.empty())
        return;
    if (line_event == nullptr) {
        line_event = event_new(bufferevent_get_base(line.front()->bev), -1, 0, line_cb, nullptr);
        if (line_event == nullptr)
            return; // looked at again when the next listing comes or goes
    }
    if (now)
        event_active(line_event, EV_TIMEOUT, 1);
    else if (!event_pending(line_event, EV_TIMEOUT, nullptr)) {
        const timeval wait = wake_after(line_check_ns);
        event_add(line_event, &wait);
    }
}

void schedule(Listing *l) {
    static constexpr timeval zero = {0, 0};
    if (event_add(l->work, &zero) != 0)
        throw std::bad_alloc();
}

void batch_released(const void *, size_t, void *arg) {
    auto *l = static_cast<Listing *>(arg);
    if (--l->queued > 0)
        return;
    if (l->done || l->detached)
        delete l;
    else
        event_active(l->work, EV_TIMEOUT, 1);
}

// Queues the next batch of rows, and the page's tail after the last row; throws
// std::bad_alloc when the output cannot take it.
void queue_batch(Listing *l) {
    const auto &names = l->names->names();
    const char *end = row_close;
    size_t end_len = text_length(row_close);
    {
        Writer page(l->out, batch_bytes - 512);
        const size_t start = evbuffer_get_length(l->out);
        put_row(page, names[l->next], l->entries[l->next]);
        for (l->next++; l->next < names.size(); l->next++) {
            if (evbuffer_get_length(l->out) + page.pending() - start >= batch_bytes)
                break;
            page.put(row_close);
            put_row(page, names[l->next], l->entries[l->next]);
        }
        if (l->next == names.size()) {
            page.put(row_close);
            end = page_tail;
            end_len = text_length(page_tail);
        }
    }
    if (evbuffer_add_reference(l->out, end, end_len, batch_released, l) != 0)
        throw std::bad_alloc();
    l->queued++;
    if (end == page_tail) {
        l->done = true;
        if (l->drain != nullptr)
            evbuffer_cb_clear_flags(l->out, l->drain, EVBUFFER_CB_ENABLED);
    }
}

// Tops the output up with the next batch once it holds less than one. Short of memory
// for a batch, the page ends early, and the peer sees fewer bytes than its length.
void page_drained(evbuffer *out, const evbuffer_cb_info *info, void *arg) {
    auto *l = static_cast<Listing *>(arg);
    if (info->n_deleted == 0 || l->done)
        return;
    l->since = monotonic_ns();
    try {
        while (!l->done && evbuffer_get_length(out) < batch_bytes)
            queue_batch(l);
    } catch (const std::bad_alloc &) {
        l->done = true;
        evbuffer_cb_clear_flags(out, l->drain, EVBUFFER_CB_ENABLED);
        if (l->queued == 0)
            event_active(l->work, EV_TIMEOUT, 1);
    }
}

// Writes the entry lines of `l` not yet written, until `until`, and then the line that
// ends them. True once all are written.
bool trace_entries(Listing *l, int64_t until) {
    EntryLookup paths(l->dirname, -1);
    const auto &names = l->names->names();
    for (unsigned n = 0; l->traced < names.size(); l->traced++) {
        if (++n % 256 == 0 && work_ns() > until)
            return false;
        trace_entry(paths.path(names[l->traced].text, names[l->traced].len));
    }
    if (!short_of_resources(l->names->error()))
        trace_listing_done();
    return true;
}

// Writes the request's trace for `l`, a listing that went on from the loop, once its
// lookups are done: the lines held back, then its entry lines until `until`, as one
// block however many slices it takes (see trace_claim). True once all are written;
// `l` then still holds the claim, for the lines that end its request.
bool trace_some(Listing *l, int64_t until) {
    if (!l->claimed) {
        if (!trace_claim())
            return false; // another listing's block is being written
        l->claimed = true;
        trace_commit(l->trace);
    } else {
        trace_claim_slice(true);
    }
    if (!trace_entries(l, until)) {
        trace_claim_slice(false);
        return false;
    }
    return true;
}

// Writes the entry lines of `l`, a listing answered within its request's callback,
// and the line that ends them: straight into the trace, after the request's lines
// that `held` (when given) gathers, which then gathers on.
void trace_now(Listing *l, TraceBlock *held) {
    if (held != nullptr) {
        trace_gather(nullptr);
        trace_commit(*held);
    }
    trace_entries(l, INT64_MAX);
    if (held != nullptr)
        trace_gather(held);
}

// Queues the answer of `l`, whose every entry has been looked up. True when `l` lives
// on, sending its rows.
bool queue_answer(Listing *l) {
    // A shortage of the server's own, not an empty folder, gets the 503.
    if (short_of_resources(l->names->error())) {
        send_unavailable(l->bev);
        return false;
    }
    send_header(l->bev, 200, "OK", get_file_type(".html"), l->len);
    const size_t count = l->entries.size();
    if (!l->body)
        return false;
    {
        Writer head(l->out, 512);
        put_page_head(head, l->dirname);
    }
    if (count == 0) {
        if (evbuffer_add(l->out, page_tail, text_length(page_tail)) != 0)
            throw std::bad_alloc();
        return false;
    }
    l->stage = Stage::Sending;
    l->since = monotonic_ns();
    account(l);
    queue_batch(l);
    if (!l->done) {
        l->drain = evbuffer_add_cb(l->out, page_drained, l);
        // Short of memory for the callback, the page ends after its first batch, as
        // when a later batch finds no memory.
        if (l->drain == nullptr)
            l->done = true;
    }
    return true;
}

// Does the work of `l` until `until`. True when every entry has been looked up.
bool prepare(Listing *l, int64_t until) {
    if (l->stage == Stage::Reading) {
        const bool read = l->reading->read_some(until);
        if (!read) {
            account(l);
            return false;
        }
        l->names = std::move(l->reading);
        account(l);
        if (l->known)
            offer_names(l->folder.get(), l->sb, l->names);
        l->stage = Stage::LookingUp;
    }
    const auto &names = l->names->names();
    if (!l->holds_names) {
        hold_names(l);
        l->entries.reserve(names.size());
        l->len = page_frame_length(l->dirname);
        account(l);
    }
    EntryLookup lookup(l->dirname, l->folder.get());
    unsigned n = 0;
    while (l->entries.size() < names.size()) {
        if (++n % clock_every == 0 && work_ns() > until)
            return false;
        const DirNames::Name &name = names[l->entries.size()];
        lookup.path(name.text, name.len);
        l->entries.push_back(look_up(lookup, name));
        l->len += static_cast<int64_t>(row_length(name, l->entries.back()));
    }
    return true;
}

// Ends a listing that went on from the loop: its connection is told, and the listing
// goes unless it is sending its rows.
void settle(Listing *l, bool sending) {
    const ListingOwner owner = l->owner;
    if (!sending)
        delete l;
    if (owner.arg != nullptr)
        owner.ready(owner.arg);
}

// A listing that went on from the loop found no memory for its answer: its trace is
// written, and its connection ended.
void fail(Listing *l) {
    const bool claimed = l->claimed;
    l->claimed = false;
    if (claimed)
        trace_claim_slice(true);
    trace_commit(l->trace);
    const ListingOwner owner = l->owner;
    delete l;
    if (owner.arg != nullptr)
        owner.end(owner.arg, true);
    if (claimed)
        trace_unclaim();
}

// A slice of the work of a listing that went on from the loop, or, once it sends its
// rows, the check after its last batch was released.
void work_cb(evutil_socket_t, short, void *arg) {
    auto *l = static_cast<Listing *>(arg);
    if (l->stage == Stage::Sending) {
        if (l->queued == 0)
            delete l; // the output went with its connection
        return;
    }
    try {
        const int64_t until = work_ns() + slice_ns;
        if (l->stage != Stage::Tracing) {
            if (!prepare(l, until)) {
                schedule(l);
                return;
            }
            if (l->preparing) {
                l->preparing = false;
                preparing_large--;
                check_line(true); // a turn has come free
            }
            l->stage = Stage::Tracing;
        }
        if (!trace_some(l, until)) {
            schedule(l);
            return;
        }
        const bool sending = queue_answer(l);
        // The claim is kept for the lines that end the request, which the
        // connection writes when told.
        const bool claimed = l->claimed;
        l->claimed = false;
        settle(l, sending);
        if (claimed)
            trace_unclaim();
    } catch (const std::bad_alloc &) {
        fail(l);
    }
}

// Starts the work of `l`, which may start now: its first slice runs at once.
// True when its answer is queued already.
bool start(Listing *l) {
    if (l->stage == Stage::Waiting)
        std::erase(line, l);
    if (!l->names) {
        l->reading = std::make_shared<DirNames>(l->folder.get(), l->open_error);
        l->stage = Stage::Reading;
    } else {
        l->stage = Stage::LookingUp;
    }
    // The zone's offsets are learnt afresh for each page.
    forget_local_day();
    if (!l->pending && prepare(l, work_ns() + slice_ns))
        return true;
    if (!l->small) {
        l->preparing = true;
        preparing_large++;
    }
    schedule(l);
    return false;
}

// Ends, with the connection-event banners, every listing being sent whose client has
// taken none of it for overstay_ns, to make room for those that wait.
void end_overstaying(int64_t now) {
    std::vector<Listing *> ending;
    for (Listing *l : listings) {
        if (l->stage != Stage::Sending || l->detached || l->owner.arg == nullptr)
            continue;
        // What the client takes leaves the socket's send queue long before the socket
        // can take more of the page (once half of it has gone): a queue that shrank is
        // a client that reads.
        int unsent = 0;
        if (ioctl(bufferevent_getfd(l->bev), SIOCOUTQ, &unsent) == 0 && unsent < l->unsent) {
            l->since = now;
            l->unsent = unsent;
        } else if (now - l->since > overstay_ns) {
            ending.push_back(l);
        }
    }
    for (Listing *l : ending) {
        const ListingOwner owner = l->owner;
        counts.ended++;
        owner.end(owner.arg, false); // detaches l
    }
}

// Lets the listings in line start as far as room and turns allow: the oldest first
// while the line is short, the newest first once it is long, so that a crowd of
// clients that overstay cannot make every newcomer wait out the crowd (those that
// came first are the ones that wait their wait_max). Answers 503 to those that have
// waited too long, and ends the listings that overstay when some wait for room.
void line_cb(evutil_socket_t, short, void *) {
    const int64_t now = monotonic_ns();
    for (size_t i = 0; i < line.size();) {
        Listing *l = line[i];
        if (now - l->since <= wait_max_ns) {
            i++;
            continue;
        }
        counts.refused++;
        try {
            send_status(l->bev, Status::ServiceUnavailable, "Retry-After: 1\r\n", l->body);
            trace_commit(l->trace);
            settle(l, false);
        } catch (const std::bad_alloc &) {
            fail(l);
        }
        i = 0; // the line may have changed
    }
    for (bool started = true; started;) {
        started = false;
        const bool newest_first = line.size() > fair_line;
        for (size_t k = 0; k < line.size(); k++) {
            Listing *l = line[newest_first ? line.size() - 1 - k : k];
            if (!may_start(l))
                continue;
            l->pending = true;
            try {
                start(l);
            } catch (const std::bad_alloc &) {
                fail(l);
            }
            started = true;
            break;
        }
    }
    bool waits_for_room = false;
    for (const Listing *l : line)
        waits_for_room =
            waits_for_room || pages_held >= pages_budget + (l->small ? small_reserve : 0);
    if (waits_for_room)
        end_overstaying(now);
    check_line(false);
}

// `l` goes on from the loop for `owner`, with the request's held trace lines.
void take_over(Listing *l, ListingOwner *owner) {
    l->pending = owner->pending = true;
    std::swap(l->trace, *owner->trace);
    l->owner = *owner;
    l->owner.trace = nullptr;
}

} // namespace

Listing::~Listing() {
    if (claimed)
        trace_unclaim();
    pages_held -= held;
    if (holds_names && --names->streams == 0)
        pages_held -= names->bytes();
    if (preparing)
        preparing_large--;
    if (stage == Stage::Waiting)
        std::erase(line, this);
    if (work != nullptr)
        event_free(work);
    if (owner.slot != nullptr)
        *owner.slot = nullptr;
    listings.erase(at);
    if (line.empty() && line_event != nullptr) {
        event_free(line_event);
        line_event = nullptr;
    }
    check_line(true); // room or a turn may have come free
}

int send_dir(bufferevent *bev, const char *dirname, bool body, int found, ListingOwner *owner) {
    // The folder is opened for reading once, and everything else is asked of that
    // descriptor.
    UniqueFd named(found);
    UniqueFd folder(found >= 0 ? open_folder(found)
                               : open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int open_error = folder.get() < 0 ? errno : 0;
    named.reset();
    // A folder that cannot be opened is listed empty, unless the server itself is
    // short of descriptors or memory.
    if (short_of_resources(open_error))
        return send_unavailable(bev);

    auto l = std::make_unique<Listing>(bev, dirname, body);
    l->folder.reset(folder.release());
    l->open_error = open_error;
    l->known = l->folder.get() >= 0 && fstat(l->folder.get(), &l->sb) == 0;
    if (l->known)
        l->names = known_names(l->sb);
    l->small = l->names ? l->names->names().size() <= small_entries
                        : l->sb.st_size <= static_cast<off_t>(small_entries * 32);
    l->work = event_new(bufferevent_get_base(bev), -1, 0, work_cb, l.get());
    if (l->work == nullptr)
        throw std::bad_alloc();
    listings.push_front(l.get());
    l->at = listings.begin();
    l->since = monotonic_ns();

    if (owner != nullptr && !may_start(l.get())) {
        // In line: the request's trace is written when the listing is done.
        take_over(l.get(), owner);
        line.push_back(l.get());
        *owner->slot = l.release();
        check_line(false);
        return 0;
    }
    const bool queued = start(l.get());
    if (queued || owner == nullptr) {
        // Whole within its first slice, or prepared whole for a caller that waits.
        while (!queued && !prepare(l.get(), INT64_MAX)) {
        }
        if (l->preparing) {
            l->preparing = false;
            preparing_large--;
        }
        event_del(l->work);
        trace_now(l.get(), owner != nullptr ? owner->trace : nullptr);
        if (queue_answer(l.get())) {
            if (owner != nullptr) {
                l->owner = *owner;
                l->owner.trace = nullptr;
                *owner->slot = l.get();
            }
            l.release(); // the batches in the output hold it
        }
        return 0;
    }
    // Goes on from the loop, with the request's trace.
    take_over(l.get(), owner);
    *owner->slot = l.release();
    return 0;
}

void listing_detach(Listing *l) {
    l->owner = {};
    if (l->stage != Stage::Sending) {
        delete l;
        return;
    }
    // Its output goes with the connection, releasing its batches; the last frees it.
    l->detached = true;
}

ListingCounts listing_counts() {
    return counts;
}
