// The listings: each request's listing from its request to the last piece of its
// page, over the table of its folder, and the look that answers 503 to those that
// waited too long for room and ends those whose clients have stopped.
//
// A listing's stages:
//   Waiting  its table is prepared, or waits for room in the budget, at most
//            wait_max_ns for room; then 503
//   Tracing  the request's trace written, its entry lines a slice at a time (a
//            listing that went on from the loop; one block at a time, the newest
//            and the oldest of those that wait taking turns)
//   Sending  its page's pieces put into the output as the connection asks for them
// The table's first slice runs within the request's callback, so that a small folder
// is answered at once; what is left runs from the loop's next rounds.
#include "listing.h"

#include "answers.h"
#include "clock.h"
#include "listing_budget.h"
#include "listing_trace.h"
#include "page_cursor.h"
#include "page_table.h"
#include "time_text.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/tcp.h>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace {

// The longest the first slice of a table's work runs within the request's callback.
constexpr int64_t first_slice_ns = 4'000'000;
// The most entry lines that a listing writes within the request's callback.
constexpr size_t trace_now_max = 4096;
// The rows a listing holds in the server, unsent: the socket's buffer holds the rest.
constexpr size_t piece_bytes = 8 << 10;
// How long a listing waits for room before its 503, and how often the waiting and
// sending listings are looked at, on the rules' clock.
constexpr int64_t wait_max_ns = 10 * one_second_ns;
constexpr int64_t look_every_ns = 250'000'000;

enum class Stage : uint8_t { Waiting, Tracing, Sending };

} // namespace

struct Listing final : TableWaiter {
    Listing(bufferevent *b, bool with_body)
        : bev(b), base(bufferevent_get_base(b)), body(with_body), asked(monotonic_ns()) {}
    ~Listing();
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    // Writes its trace until the work clock passes `until`, then queues its answer:
    // true once done (it may then have gone).
    bool run(int64_t until);
    void table_ready() override;
    // Its table ready, its trace is written from the loop. False when the loop refused.
    bool trace_from_loop();

    bufferevent *bev;
    event_base *base;
    bool body;
    int64_t asked; // on the rules' clock
    Stage stage = Stage::Waiting;
    ListingOwner owner = {}; // the connection's, while it is attached
    std::shared_ptr<PageTable> table;
    std::optional<PageCursor> cursor;
    ListingTrace trace;
    Ticket unsent;     // the rows it has put in the output, counted in the budget
    Progress progress; // of its client through its page, while it sends
    ListLink<Listing> link;
    ListLink<Listing> trace_link; // while it waits for its turn to trace
};

namespace {

// The listings that go on from the loop, Waiting or Sending, which the look visits.
List<Listing, &Listing::link> looked_at;
event *look_event = nullptr;
ListingCounts counts;

// The listings whose trace blocks wait for their turn, in the order they came, and
// the one whose block is being written. The newest and the oldest take turns: a
// crowd's blocks (3,000 listings of 10,000 entries take seconds) keep a newcomer
// waiting for a block or two, and no stream of newcomers holds the oldest back.
List<Listing, &Listing::trace_link> trace_line;
Listing *tracing = nullptr;
bool newest_next = true;

// Writes the blocks in their turns from the loop, one after another within a slice.
struct TraceTurns final : Job {
    bool run(int64_t until) override {
        for (;;) {
            if (tracing == nullptr && !trace_line.empty()) {
                tracing = newest_next ? trace_line.back() : trace_line.front();
                newest_next = !newest_next;
                trace_line.erase(tracing);
            }
            if (tracing == nullptr)
                return true;
            if (!tracing->run(until) || work_ns() > until)
                return false;
        }
    }
} trace_turns;

void look_cb(evutil_socket_t, short, void *);

void look_soon(Listing *l) {
    if (!l->link.linked)
        looked_at.push_back(l);
    if (look_event == nullptr && (look_event = evtimer_new(l->base, look_cb, nullptr)) == nullptr)
        return; // looked at again when the next listing comes
    if (!evtimer_pending(look_event, nullptr)) {
        const timeval wait = wake_after(look_every_ns);
        event_add(look_event, &wait);
    }
}

// Queues the answer of `l`, whose table is ready: the header block, and the page's
// first piece (its whole page without an owner). True when `l` lives on, sending.
bool queue_answer(Listing *l) {
    // A shortage of the server's own, not an empty folder, gets the 503.
    if (short_of_resources(l->table->error())) {
        send_unavailable(l->bev);
        return false;
    }
    send_header(l->bev, 200, "OK", get_file_type(".html"), l->table->page_length());
    if (!l->body)
        return false;
    l->cursor.emplace(l->table);
    evbuffer *out = bufferevent_get_output(l->bev);
    if (l->cursor->put(out, l->owner.arg != nullptr ? piece_bytes : SIZE_MAX))
        return false;
    l->stage = Stage::Sending;
    budget_hold(l->unsent, evbuffer_get_length(out), l->base);
    look_soon(l);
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
    l->trace.commit();
    const bool claimed = l->trace.disown();
    const ListingOwner owner = l->owner;
    delete l;
    if (owner.arg != nullptr)
        owner.end(owner.arg, true);
    if (claimed)
        trace_unclaim();
}

// Answers 503 to `l`, which waited for room in vain.
void refuse(Listing *l) {
    counts.refused++;
    try {
        send_status(l->bev, Status::ServiceUnavailable, "Retry-After: 1\r\n", l->body);
        l->trace.commit();
        settle(l, false);
    } catch (const std::bad_alloc &) {
        fail(l);
    }
}

// The bytes of its page that the client of `bev` has acknowledged: a counter that
// only grows while it reads.
uint64_t acked(bufferevent *bev) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(bufferevent_getfd(bev), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_bytes_acked;
}

// Answers 503 to the listings that have waited wait_max_ns for room; while any table
// waits for room, samples the progress of every client being sent its page, and ends
// those that have stopped (traced with the connection-event banners alone).
void look_cb(evutil_socket_t, short, void *) {
    const int64_t now = monotonic_ns();
    const bool room_wanted = budget_waiting();
    for (Listing *l = looked_at.front(), *next; l != nullptr; l = next) {
        next = List<Listing, &Listing::link>::next(l);
        if (l->stage == Stage::Waiting) {
            if (l->table->waits_for_room() && now - l->asked > wait_max_ns)
                refuse(l);
        } else if (l->stage == Stage::Sending && room_wanted && l->owner.arg != nullptr &&
                   progress_stopped(l->progress, acked(l->bev), now)) {
            counts.ended++;
            l->owner.end(l->owner.arg, false); // frees l
        }
    }
    if (!looked_at.empty()) {
        const timeval wait = wake_after(look_every_ns);
        event_add(look_event, &wait);
    }
}

} // namespace

Listing::~Listing() {
    looked_at.erase(this);
    trace_line.erase(this);
    if (tracing == this)
        tracing = nullptr;
    if (!trace_line.empty())
        defer(base, &trace_turns);
    if (table)
        table->stop_waiting(this);
    budget_release(unsent, base);
    if (owner.slot != nullptr)
        *owner.slot = nullptr;
    if (looked_at.empty() && look_event != nullptr) {
        event_free(look_event);
        look_event = nullptr;
    }
}

bool Listing::trace_from_loop() {
    stage = Stage::Tracing;
    looked_at.erase(this);
    trace_line.push_back(this);
    return defer(base, &trace_turns);
}

void Listing::table_ready() {
    if (!trace_from_loop())
        fail(this);
}

bool Listing::run(int64_t until) {
    try {
        if (!trace.some(*table, until))
            return false;
        tracing = nullptr;
        const bool sending = queue_answer(this);
        // The claim is kept for the lines that end the request, which the connection
        // writes when told.
        const bool claimed = trace.disown();
        settle(this, sending);
        if (claimed)
            trace_unclaim();
    } catch (const std::bad_alloc &) {
        fail(this);
    }
    return true;
}

namespace {

// `l`, whose table is not ready or whose trace is long, goes on from the loop for
// `owner`, with the request's held trace lines.
void go_on(std::unique_ptr<Listing> l, ListingOwner *owner) {
    l->owner = *owner;
    l->owner.trace = nullptr;
    l->owner.pending = owner->pending = true;
    l->trace.hold(*owner->trace);
    if (l->table->ready()) {
        if (!l->trace_from_loop())
            throw std::bad_alloc();
    } else {
        if (!l->table->wait(l.get()))
            throw std::bad_alloc();
        look_soon(l.get());
    }
    *owner->slot = l.release();
}

} // namespace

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

    // The zone's offsets are learnt afresh for each page.
    forget_local_day();
    auto l = std::make_unique<Listing>(bev, body);
    l->table = PageTable::find(dirname, folder.release(), open_error, l->base);
    if (owner == nullptr)
        l->table->insist();
    // A changing folder's table begins from the loop, for the listings that come
    // meanwhile to share it.
    const bool gather = owner != nullptr && l->table->joinable();
    while (!gather && !l->table->prepare(work_ns() + first_slice_ns) && owner == nullptr) {
    }
    // The trace of a large folder is written from the loop, a slice at a time, even
    // when its table is ready: written at once, it could hold the loop, and held back
    // behind another listing's block, it would take the memory of all its lines.
    if (l->table->ready() && (owner == nullptr || l->table->names().size() <= trace_now_max)) {
        // Whole within its first slice, or prepared whole for a caller that waits.
        ListingTrace::now(*l->table, owner != nullptr ? owner->trace : nullptr);
        if (owner != nullptr) {
            l->owner = *owner;
            l->owner.trace = nullptr;
        }
        if (queue_answer(l.get()))
            *owner->slot = l.release();
        return 0;
    }
    go_on(std::move(l), owner);
    return 0;
}

bool listing_more(Listing *l, evbuffer *out) {
    if (l->cursor->put(out, piece_bytes)) {
        delete l;
        return false;
    }
    budget_hold(l->unsent, evbuffer_get_length(out), l->base);
    return true;
}

void listing_detach(Listing *l) {
    l->owner = {};
    delete l;
}

void listings_free() {
    page_tables_free();
}

ListingCounts listing_counts() {
    return counts;
}
