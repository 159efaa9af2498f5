// A folder's table: its names in byte order and each entry looked up for its row,
// prepared a slice at a time from the loop, with the page's length. The table of a
// folder whose times lie settled is shared by every listing of that folder asked for
// while its status is unchanged, until a second after its lookups ended; a folder
// that is changing gets a table for each listing. Memory it holds is held through
// the listings' budget.
#pragma once

#include "body.h"
#include "folder_names.h"
#include "intrusive_list.h"
#include "listing_budget.h"
#include "listing_page.h"
#include "next_round.h"

#include <cstdint>
#include <event2/event.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// A ready table of a settled folder serves the listings asked for within this long
// after its lookups ended: an entry's size or time in it is then at most that much
// older than the lookup, as kept bytes are.
inline constexpr int64_t shared_ns = 1'000'000'000;

// What waits for a table to be ready: told once, from the table's preparation.
struct TableWaiter {
    virtual void table_ready() = 0;
    ListLink<TableWaiter> link;

  protected:
    ~TableWaiter() = default;
};

class PageTable : Job, public std::enable_shared_from_this<PageTable> {
  public:
    // The table to list the folder `dirname` by (a resource path such as "./" or
    // "docs/"), open as `folder` (taken over; -1 with the reason `open_error`): one
    // shared already, or a new one, not yet prepared.
    static std::shared_ptr<PageTable> find(const std::string &dirname, int folder, int open_error,
                                           event_base *base);
    // `sb`, when given, is the status of `folder`, read by the caller.
    PageTable(const std::string &dirname, int folder, int open_error, const struct stat *sb,
              event_base *base);
    ~PageTable() override;
    PageTable(const PageTable &) = delete;
    PageTable &operator=(const PageTable &) = delete;

    // Prepares what it can until the work clock passes `until`, when it may: true
    // when ready. A table that waits for room in the budget, or that others prepare
    // from the loop, does nothing.
    bool prepare(int64_t until);
    // Tells `w` once when the table is ready, preparing it from the loop meanwhile.
    // False when the loop refused.
    bool wait(TableWaiter *w);
    void stop_waiting(TableWaiter *w) { waiters_.erase(w); }

    // From now on it asks the budget for nothing, holding what it must: for a caller
    // that waits for the whole answer.
    void insist();
    bool ready() const { return stage_ == Stage::Ready; }
    // Whether it is the table of a changing folder that has not begun: it begins from
    // the loop's next round, and listings of the folder asked for until then share it.
    bool joinable() const { return joinable_; }
    // Whether it waits in the budget's line for room: only ever while it asks.
    bool waits_for_room() const { return ticket_.link.linked; }
    // Once ready: the reason the names could not be read (0 when they were), the
    // names and their entries, and the page's length.
    int error() const { return names_->error(); }
    const std::vector<DirNames::Name> &names() const { return names_->names(); }
    const std::vector<Entry> &entries() const { return entries_; }
    int64_t page_length() const { return length_; }
    const std::string &dirname() const { return dirname_; }

  private:
    enum class Stage : uint8_t { Reading, Asking, LookingUp, Ready };
    bool run(int64_t until) override;
    // Whether a listing of `dirname`, whose folder's status is `sb`, may share it at
    // `now`: a settled folder's table while its status is as it was, until shared_ns
    // after its lookups; a changing folder's until its lookups begin, which, begun
    // after all their requests came, give each what a table of its own would have.
    bool serves(const std::string &dirname, const struct stat &sb, bool settled,
                int64_t now) const {
        if (settled)
            return dirname_ == dirname && shared_ && same_status(sb_, sb) &&
                   (!ready() || now - ready_at_ <= shared_ns);
        return joinable_ && of(dirname, sb);
    }
    // Whether it is a table of the folder `dirname` whose status is `sb`.
    bool of(const std::string &dirname, const struct stat &sb) const {
        return dirname_ == dirname && sb_.st_dev == sb.st_dev && sb_.st_ino == sb.st_ino;
    }
    bool read_names(int64_t until);
    bool look_up(int64_t until);
    bool ask(size_t want, bool small);
    void keep();
    static void admitted(Ticket *t, void *arg);
    static void gathered(evutil_socket_t, short, void *arg);

    std::string dirname_;
    UniqueFd folder_; // while it is prepared: the lookups are made relative to it
    struct stat sb_ = {};
    bool known_ = false; // sb_ is the folder's status
    bool shared_ = false;
    bool insist_ = false;
    bool joinable_ = false; // a changing folder's, not begun: listings may share it
    bool gathers_ = false;  // waits gather_ns before it begins
    Stage stage_ = Stage::Reading;
    int open_error_ = 0;
    event_base *base_;
    std::shared_ptr<DirNames> reading_;
    std::shared_ptr<const DirNames> names_;
    const DirNames *held_names_ = nullptr; // the names it counts in the budget
    std::vector<Entry> entries_;
    int64_t length_ = 0;
    int64_t ready_at_ = 0;    // when its lookups ended, on the rules' clock
    Ticket ticket_;           // its entries, and the names while it reads them
    event *gather_ = nullptr; // while a changing folder's table gathers listings
    List<TableWaiter, &TableWaiter::link> waiters_;
};

// Lets the tables kept for later listings go: at exit.
void page_tables_free();
