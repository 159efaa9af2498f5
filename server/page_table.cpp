// A folder's table: its names read (or taken from an unchanged folder's listing
// before), each entry looked up relative to the folder's descriptor, the page's length
// summed; the tables of settled folders shared for a second after their lookups, those
// of changing folders until they begin; what tables and their names hold, counted in
// the budget in two steps: the names as they are read, the entries once known.
#include "page_table.h"

#include "answers.h"
#include "clock.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <list>
#include <tuple>

namespace {

// A folder of at most this many names is small: its table may use the budget's
// reserve. Told by the names counted as they are read.
constexpr size_t small_entries = 4096;
// A changing folder's table with company (find) begins this long after its first
// listing asked, so that the listings of the folder asked for meanwhile share it.
constexpr int64_t gather_ns = 250'000;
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

    // The entry of `name`, for its row. A link is described itself (its own time and
    // size), and is a folder's row when it leads to a folder; one that leads nowhere,
    // or round in a loop, is a file's row. Following it never mounts anything.
    Entry look_up(const DirNames::Name &name) {
        path_.resize(dir_len_);
        path_.append(name.text, name.len);
        struct stat sb;
        if (status(name.text, &sb, AT_SYMLINK_NOFOLLOW) < 0)
            return {0, 0, Entry::Unknown};
        bool folder = S_ISDIR(sb.st_mode);
        if (S_ISLNK(sb.st_mode)) {
            struct stat target;
            folder = status(name.text, &target, AT_NO_AUTOMOUNT) == 0 && S_ISDIR(target.st_mode);
        }
        return {sb.st_mtime, static_cast<int64_t>(sb.st_size),
                folder ? Entry::Folder : Entry::File};
    }

  private:
    int status(const char *name, struct stat *sb, int flags) const {
        // A whole path the system would refuse as too long keeps its failure.
        if (folder_ >= 0 && path_.size() < PATH_MAX)
            return fstatat(folder_, name, sb, flags);
        return fstatat(AT_FDCWD, path_.c_str(), sb, flags);
    }

    std::string path_;
    size_t dir_len_;
    int folder_ = -1;
};

// The names that tables hold, each counted once in the budget however many tables
// share them.
struct NamesHold {
    explicit NamesHold(const DirNames *n) : names(n) {}
    const DirNames *names;
    unsigned tables = 1;
    Ticket ticket;
};
std::list<NamesHold> holds;

void hold_names(const DirNames *names, event_base *base) {
    for (NamesHold &h : holds)
        if (h.names == names) {
            h.tables++;
            return;
        }
    NamesHold &h = holds.emplace_back(names);
    // The names of a large folder count against the large tables' share with them.
    if (names->bytes() > large_bytes)
        budget_count_as_large(h.ticket);
    budget_hold(h.ticket, names->bytes(), base);
}

void let_names_go(const DirNames *names, event_base *base) {
    for (auto h = holds.begin(); h != holds.end(); ++h)
        if (h->names == names) {
            if (--h->tables == 0) {
                budget_release(h->ticket, base);
                holds.erase(h);
            }
            return;
        }
}

// The tables that listings may share: those of settled folders, a ready one kept
// (`kept`) until shared_ns after its lookups, with or without listings, so that the
// next listing of its folder within that while finds it; and those of changing
// folders, shared until their lookups begin.
struct Shared {
    std::weak_ptr<PageTable> table;
    std::shared_ptr<PageTable> kept;
    int64_t until = 0; // while kept: when it goes, on the rules' clock
};
std::vector<Shared> shared;
event *expiry = nullptr; // lets kept tables go in time

// The changing folder whose table was ready last (path form, device, inode) and when.
std::tuple<std::string, dev_t, ino_t, int64_t> last_ready;

// Lets the kept tables whose while has passed go. Whether a table may still be shared
// is read off the rules' clock by each lookup (find); this only frees their memory,
// a second of the system's clock later, so it runs on that clock, driven or not.
constexpr timeval expiry_wait = {1, 0};
void expire(evutil_socket_t = -1, short = 0, void * = nullptr) {
    const int64_t now = monotonic_ns();
    bool left = false;
    for (Shared &s : shared) {
        if (s.kept && s.until < now)
            s.kept.reset(); // may free the table
        left = left || s.kept;
    }
    std::erase_if(shared, [](const Shared &s) { return s.table.expired(); });
    if (left && expiry != nullptr)
        event_add(expiry, &expiry_wait);
}

} // namespace

std::shared_ptr<PageTable> PageTable::find(const std::string &dirname, int fd, int open_error,
                                           event_base *base) {
    UniqueFd folder(fd);
    struct stat sb;
    const bool known = folder.get() >= 0 && fstat(folder.get(), &sb) == 0;
    const bool settled = known && folder_settled(folder.get(), sb);
    bool company = false; // a table of the folder under way, or ready a second ago
    if (known) {
        const int64_t now = monotonic_ns();
        const auto &[ready_dir, dev, ino, at] = last_ready;
        company = ready_dir == dirname && dev == sb.st_dev && ino == sb.st_ino &&
                  now - at <= one_second_ns;
        expire();
        for (const Shared &s : shared)
            if (auto table = s.table.lock(); table && table->serves(dirname, sb, settled, now))
                return table;
            else
                company = company || (table && table->of(dirname, sb));
    }
    auto table = std::make_shared<PageTable>(dirname, folder.release(), open_error,
                                             known ? &sb : nullptr, base);
    if (known) {
        table->shared_ = settled;
        table->joinable_ = !settled;
        table->gathers_ = !settled && company; // see gather_ns
        shared.push_back({table, nullptr, 0});
    }
    return table;
}

PageTable::PageTable(const std::string &dirname, int folder, int open_error, const struct stat *sb,
                     event_base *base)
    : dirname_(dirname), folder_(folder), known_(sb != nullptr), open_error_(open_error),
      base_(base), ticket_(admitted, this) {
    if (known_) {
        sb_ = *sb;
        names_ = known_names(sb_);
    }
    if (!names_)
        reading_ = std::make_shared<DirNames>(folder_.get(), open_error_);
    stage_ = names_ ? Stage::Asking : Stage::Reading;
}

PageTable::~PageTable() {
    if (gather_ != nullptr)
        event_free(gather_);
    budget_release(ticket_, base_);
    if (held_names_ != nullptr)
        let_names_go(held_names_, base_);
}

void PageTable::admitted(Ticket *, void *arg) {
    auto *table = static_cast<PageTable *>(arg);
    table->stage_ = table->names_ ? Stage::LookingUp : Stage::Reading;
    defer(table->base_, table);
}

// Reads the names until `until`. Past small_entries names the table asks the budget
// for what they hold so far, and waits when there is no room; the names read on
// count as they come.
bool PageTable::read_names(int64_t until) {
    const bool was_small = reading_->read_count() <= small_entries;
    const bool read = reading_->read_some(until);
    const bool small = reading_->read_count() <= small_entries;
    if (was_small && !small && !ask(reading_->bytes(), false)) {
        stage_ = Stage::Asking;
        return false;
    }
    budget_hold(ticket_, reading_->bytes(), base_);
    if (!read)
        return false;
    names_ = std::move(reading_);
    if (known_)
        offer_names(folder_.get(), sb_, names_);
    stage_ = Stage::Asking;
    return true;
}

void PageTable::insist() {
    insist_ = true;
    if (!waits_for_room())
        return;
    const size_t held = ticket_.held;
    budget_release(ticket_, base_);
    budget_hold(ticket_, held, base_);
    stage_ = names_ ? Stage::Asking : Stage::Reading;
}

bool PageTable::ask(size_t want, bool small) {
    if (!insist_)
        return budget_ask(ticket_, want, small, base_);
    budget_hold(ticket_, want, base_);
    return true;
}

bool PageTable::look_up(int64_t until) {
    const auto &names = names_->names();
    EntryLookup lookup(dirname_, folder_.get());
    unsigned n = 0;
    while (entries_.size() < names.size()) {
        if (++n % clock_every == 0 && work_ns() > until)
            return false;
        const DirNames::Name &name = names[entries_.size()];
        entries_.push_back(lookup.look_up(name));
        length_ += static_cast<int64_t>(row_length(name, entries_.back()));
    }
    folder_.reset();
    stage_ = Stage::Ready;
    ready_at_ = monotonic_ns();
    if (shared_)
        keep();
    else if (known_)
        last_ready = {dirname_, sb_.st_dev, sb_.st_ino, ready_at_};
    return true;
}

void PageTable::keep() {
    if (expiry == nullptr && (expiry = evtimer_new(base_, expire, nullptr)) == nullptr)
        return; // shared only while listings hold it
    for (Shared &s : shared)
        if (s.table.lock().get() == this) {
            s.kept = shared_from_this();
            s.until = ready_at_ + shared_ns;
        }
    if (!evtimer_pending(expiry, nullptr))
        event_add(expiry, &expiry_wait);
}

void page_tables_free() {
    for (Shared &s : shared)
        s.kept.reset();
    shared.clear();
    if (expiry != nullptr)
        event_free(expiry);
    expiry = nullptr;
}

bool PageTable::prepare(int64_t until) {
    if (waits_for_room())
        return false;
    joinable_ = false;
    if (stage_ == Stage::Reading && !read_names(until))
        return false;
    if (stage_ == Stage::Asking) {
        // The names known: the entries are asked for at their exact size.
        const size_t count = names_->names().size();
        if (!ask(count * sizeof(Entry), count <= small_entries))
            return false;
        hold_names(names_.get(), base_);
        held_names_ = names_.get();
        entries_.reserve(count);
        length_ = page_frame_length(dirname_);
        stage_ = Stage::LookingUp;
    }
    if (stage_ == Stage::LookingUp && !look_up(until))
        return false;
    return true;
}

bool PageTable::run(int64_t until) {
    if (waits_for_room())
        return true; // its turn defers it again
    try {
        if (!prepare(until))
            return waits_for_room();
    } catch (const std::bad_alloc &) {
        // Short of memory for the table: it is ready with no names, as when the
        // folder could not be read for want of memory.
        reading_.reset();
        if (held_names_ != nullptr)
            let_names_go(held_names_, base_);
        held_names_ = nullptr;
        names_ = std::make_shared<DirNames>(-1, ENOMEM);
        entries_.clear();
        stage_ = Stage::Ready;
    }
    // The last listing that holds it may go as it is told.
    const auto self = shared_from_this();
    while (TableWaiter *w = waiters_.front()) {
        waiters_.erase(w);
        w->table_ready(); // may free this table with its last listing
    }
    return true;
}

bool PageTable::wait(TableWaiter *w) {
    waiters_.push_back(w);
    if (waits_for_room() || gather_ != nullptr)
        return true; // its turn, or the end of its gathering, defers it
    const timeval wait = wake_after(gather_ns);
    if (gathers_ && (gather_ = evtimer_new(base_, gathered, this)) != nullptr &&
        event_add(gather_, &wait) == 0)
        return true;
    return defer(base_, this);
}

void PageTable::gathered(evutil_socket_t, short, void *arg) {
    auto *table = static_cast<PageTable *>(arg);
    if (!defer(table->base_, table))
        table->run(INT64_MAX);
}
