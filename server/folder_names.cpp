// A folder's names for its listing: the scan through the folder's descriptor, the sort
// in byte order (runs sorted as they are read, then merged), both a slice at a time;
// the names of unchanged folders shared between listings, and those of the folder
// listed last kept.
#include "folder_names.h"

#include "body.h"
#include "clock.h"
#include "encoding.h"
#include "same_time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Names are sorted in runs of this many as they are read, each run at once (about a
// millisecond), and the runs merged after the last name: no single step of the sort
// of a folder of any size holds the loop for long.
constexpr size_t run_names = 8192;
// The clock is asked once per this many names read or merged.
constexpr unsigned clock_every = 256;

// A name's first eight bytes as one number, in the same order as the bytes (zeros past
// its end): most pairs of names are told apart by one comparison of numbers, and only
// names sharing eight bytes are compared as text from there, which sorts random
// names faster than a plain strcmp sort.
uint64_t head_of(const char *name) {
    uint64_t head = 0;
    for (int i = 0; i < 8; i++) {
        head <<= 8;
        if (*name != '\0')
            head |= static_cast<unsigned char>(*name++);
    }
    return head;
}

// Whether the name `a`, whose head is `ha`, sorts before `b`, whose head is `hb`.
bool before(uint64_t ha, const char *a, uint64_t hb, const char *b) {
    if (ha != hb)
        return ha < hb;
    // Equal heads with a last byte of zero are equal names that end early.
    return (ha & 0xff) != 0 && strcmp(a + 8, b + 8) < 0;
}

// A folder whose names take more memory than this is not kept once no listing holds
// it: 100,000 names of 20 bytes take under 4 MiB. Bounding the bytes rather than the
// count (10,000 names) keeps the names of large folders too, so that their listings
// are not read and sorted again.
constexpr size_t kept_names_bytes_max = 8 << 20;

struct KnownNames {
    struct stat sb;
    std::weak_ptr<const DirNames> names;
};
// The names of the folder listed last, kept while they take no more than
// kept_names_bytes_max, and those offered since that listings may still hold; a few
// at most, as many as there are folders being listed.
std::shared_ptr<const DirNames> kept;
std::vector<KnownNames> known;

} // namespace

bool same_status(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

DirNames::DirNames(int folder, int open_error) {
    if (folder < 0) {
        finish(open_error);
        return;
    }
    // The scan reads through a descriptor of its own, which closedir closes.
    const int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    dir_.reset(own >= 0 ? fdopendir(own) : nullptr);
    if (!dir_) {
        const int err = errno;
        if (own >= 0)
            close(own);
        finish(err);
    }
}

void DirNames::finish(int error) {
    error_ = error;
    stage_ = Stage::Done;
    dir_.reset();
    if (error != 0) {
        names_ = {};
        text_ = {};
    }
    starts_ = {};
    heap_ = {};
}

// Sorts the names of starts_ from sorted_ on, one run.
void DirNames::sort_run() {
    struct Keyed {
        uint64_t head;
        uint32_t start;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(starts_.size() - sorted_);
    for (size_t i = sorted_; i < starts_.size(); i++)
        keyed.push_back({head_of(text_.data() + starts_[i]), starts_[i]});
    const char *text = text_.data();
    std::sort(keyed.begin(), keyed.end(), [text](const Keyed &a, const Keyed &b) {
        return before(a.head, text + a.start, b.head, text + b.start);
    });
    for (const Keyed &k : keyed)
        starts_[sorted_++] = k.start;
}

bool DirNames::read_some(int64_t until) {
    if (stage_ == Stage::Done)
        return true;
    unsigned n = 0;
    while (stage_ == Stage::Reading) {
        if (++n % clock_every == 0 && work_ns() > until)
            return false;
        errno = 0;
        const dirent *e = readdir(dir_.get());
        if (e == nullptr) {
            if (errno != 0) {
                finish(errno);
                return true;
            }
            if (sorted_ < starts_.size())
                sort_run();
            dir_.reset();
            text_.shrink_to_fit(); // kept names hold no room to grow
            names_.reserve(starts_.size());
            for (size_t at = 0; at < starts_.size(); at += run_names) {
                const auto end = static_cast<uint32_t>(std::min(at + run_names, starts_.size()));
                heap_.push_back(
                    {head_of(text_.data() + starts_[at]), static_cast<uint32_t>(at), end});
            }
            stage_ = Stage::Merging;
            break;
        }
        starts_.push_back(static_cast<uint32_t>(text_.size()));
        text_.append(e->d_name, strlen(e->d_name) + 1);
        if (starts_.size() - sorted_ == run_names)
            sort_run();
    }
    // The runs merged: the smallest of their next names goes next.
    const char *text = text_.data();
    const auto after = [this, text](const Cursor &a, const Cursor &b) {
        return before(b.head, text + starts_[b.at], a.head, text + starts_[a.at]);
    };
    std::make_heap(heap_.begin(), heap_.end(), after);
    while (!heap_.empty()) {
        if (++n % clock_every == 0 && work_ns() > until)
            return false;
        std::pop_heap(heap_.begin(), heap_.end(), after);
        Cursor &c = heap_.back();
        const char *name = text + starts_[c.at];
        const size_t len = strlen(name);
        names_.push_back({name, static_cast<uint32_t>(len),
                          static_cast<uint16_t>(strencode_length(link_encoded_max, name)),
                          static_cast<uint16_t>(html_length(name, len))});
        if (++c.at < c.end) {
            c.head = head_of(text + starts_[c.at]);
            std::push_heap(heap_.begin(), heap_.end(), after);
        } else {
            heap_.pop_back();
        }
    }
    finish(0);
    return true;
}

std::shared_ptr<const DirNames> known_names(const struct stat &sb) {
    for (const KnownNames &k : known)
        if (same_status(sb, k.sb))
            if (auto names = k.names.lock())
                return names;
    return nullptr;
}

bool folder_settled(int folder, const struct stat &sb) {
    const time_t settled = wall_seconds() - settled_seconds;
    return sb.st_mtim.tv_sec < settled && sb.st_ctim.tv_sec < settled && times_maintained(folder);
}

void offer_names(int folder, const struct stat &sb, const std::shared_ptr<const DirNames> &names) {
    if (names->error() != 0 || !folder_settled(folder, sb))
        return;
    std::erase_if(known, [&](const KnownNames &k) {
        return k.names.expired() || (k.sb.st_dev == sb.st_dev && k.sb.st_ino == sb.st_ino);
    });
    known.push_back({sb, names});
    if (names->bytes() <= kept_names_bytes_max)
        kept = names;
}
