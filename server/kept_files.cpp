// Small files' bytes kept across requests: each record holds a resource path, the
// status of the regular file whose bytes were read under it (from the descriptor they
// were read through), those bytes and when they were read; the records stay in the
// order they were last served, and the one served least recently goes first when the
// bound is reached.
#include "kept_files.h"

#include "clock.h"
#include "same_time.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct Kept {
    std::string path;
    struct stat sb;
    std::shared_ptr<const std::string> bytes;
    int64_t read_at; // monotonic_ns() just before the bytes were read
};

// The records, the one served last first. Least recently served goes first rather
// than any simpler replacement, because a hit then costs no more than moving its
// record to the front, while a walk over many other files (a crawler, a mirror) does
// not push out the few small files that every page asks for unless it outlasts the
// whole bound.
std::list<Kept> order;
// The records by path; each key is a view of its record's path, which stays put while
// the record is in the list.
std::unordered_map<std::string_view, std::list<Kept>::iterator> by_path;
size_t bytes_held = 0;

// On the rules' clock (clock.h), read coarsely: its tick is nothing beside a second.
constexpr int64_t trusted_ns = int64_t{kept_trusted_seconds} * 1000000000;

// True when `now` is the status of the same file as `then`, unchanged: the same
// object, the same size and times, and the same mode and owners, which decide whether
// an open would be allowed now (a change to them moves the change time too; they are
// compared all the same, as the reason the kept bytes may be served without an open).
bool unchanged(const struct stat &now, const struct stat &then) {
    return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
           same_time(now.st_mtim, then.st_mtim) && same_time(now.st_ctim, then.st_ctim) &&
           now.st_mode == then.st_mode && now.st_uid == then.st_uid && now.st_gid == then.st_gid;
}

void drop(std::list<Kept>::iterator it) {
    bytes_held -= it->bytes->size();
    by_path.erase(it->path);
    order.erase(it);
}

// The record kept for `path` while its bytes were read less than trusted_ns ago and
// the one status call of that path shows its file unchanged; a record that is older,
// or that the call shows changed or gone, is dropped. Never opens anything: whatever
// the path leads to now (a pipe, a device, another file), a record is served only
// while it leads to the very file whose bytes were read.
const Kept *kept_for(const char *path) {
    if (by_path.empty())
        return nullptr;
    const auto found = by_path.find(std::string_view(path));
    if (found == by_path.end())
        return nullptr;
    const auto it = found->second;
    struct stat sb;
    if (monotonic_ns() - it->read_at >= trusted_ns || stat(path, &sb) != 0 ||
        !unchanged(sb, it->sb)) {
        drop(it);
        return nullptr;
    }
    order.splice(order.begin(), order, it);
    return &*it;
}

// True when the bytes of `file`, just opened, may be kept: a small regular file read
// through its descriptor, whose status gives the size it holds, and whose times lie
// settled back on a file system where they move with every change, so that any change
// made from here on shows in its status.
bool worth_keeping(const BodyFile &file) {
    const struct stat &sb = file.status();
    if (file.fd() < 0 || file.len() <= 0 || file.len() > small_body_max || sb.st_size != file.len())
        return false;
    const time_t settled = wall_seconds() - settled_seconds;
    return sb.st_mtim.tv_sec < settled && sb.st_ctim.tv_sec < settled &&
           times_maintained(file.fd());
}

// Reads the bytes of `file` (worth keeping) and keeps them under `path`, making room
// first; `file` then serves them. Short of memory nothing is kept, and `file` is
// served from its descriptor.
void keep(const char *path, BodyFile &file) {
    const auto n = static_cast<size_t>(file.len());
    try {
        const int64_t read_at = monotonic_ns();
        // All its bytes, or none kept: it holds fewer, or a read failed.
        auto bytes = std::make_shared<std::string>();
        if (!read_up_to(file.fd(), n, *bytes) || bytes->size() != n)
            return;
        while (!order.empty() &&
               (order.size() >= kept_files_max || bytes_held + n > kept_bytes_max))
            drop(std::prev(order.end()));
        order.push_front({path, file.status(), bytes, read_at});
        bool indexed = false;
        try {
            indexed = by_path.emplace(order.front().path, order.begin()).second;
        } catch (const std::bad_alloc &) {
        }
        if (!indexed) {
            order.pop_front();
            return;
        }
        bytes_held += n;
        file.use_bytes(std::move(bytes), order.front().sb);
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

bool open_body(BodyFile &file, const char *path) {
    // A kept file costs one status call instead of the lookup, the open through /proc,
    // their two status calls, the read and two closes, which are most of the system
    // calls a small answer would make for its file.
    // Once a second a hot file is opened and read again, as its record runs out.
    if (const Kept *kept = kept_for(path)) {
        file.use_bytes(kept->bytes, kept->sb);
        return true;
    }
    if (!file.open(path))
        return false;
    if (worth_keeping(file))
        keep(path, file);
    return true;
}
