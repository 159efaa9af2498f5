// A folder's names for its listing: read through the folder's descriptor a slice at a
// time and sorted in byte order, each with the lengths its row needs; those of a folder
// whose status is unchanged shared by the listings that send them, and those of the
// folder listed last kept by memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// Link targets are encoded as into a buffer of this size: every name of up to 255
// bytes fits whole.
constexpr size_t link_encoded_max = 1024;

// The names of a folder's entries in byte order, which is alphasort's order in the C
// locale that the server runs in, kept in one block. Read and sorted by read_some(), a
// slice at a time, so that a folder of any size never holds the loop for long. Empty
// when the folder cannot be read to its end, error() then telling why.
class DirNames {
  public:
    // Names to be read through `folder`, a folder open for reading, which stays the
    // caller's and must stay open until done(); with -1 no names, for the reason
    // `open_error`.
    DirNames(int folder, int open_error);
    // Reads and sorts names until done, or until the work clock (work_ns() of clock.h)
    // has passed `until`. True once done.
    bool read_some(int64_t until);
    bool done() const { return stage_ == Stage::Done; }

    // A name with its length, and the lengths of its link target and of its text in
    // a listing's rows, which every listing of the kept names would work out again
    // for the page's length: worked out once, they cost a listing nothing.
    struct Name {
        const char *text;
        uint32_t len;      // at most 255, as readdir gives names
        uint16_t link_len; // at most three bytes for each of the name's
        uint16_t html_len; // at most six bytes for each of the name's
    };
    // Once done: the names in order.
    const std::vector<Name> &names() const { return names_; }
    int error() const { return error_; }
    // The memory the names take: their text, the sorted index, and while they are
    // being read, the offsets being sorted.
    size_t bytes() const {
        return text_.capacity() + names_.capacity() * sizeof(Name) +
               starts_.capacity() * sizeof(uint32_t) + heap_.capacity() * sizeof(Cursor);
    }
    // How many names have been read so far.
    size_t read_count() const { return stage_ == Stage::Done ? names_.size() : starts_.size(); }

  private:
    enum class Stage : uint8_t { Reading, Merging, Done };
    // A sorted run of starts_ being merged: its next name's first eight bytes, and
    // where it stands and ends in starts_.
    struct Cursor {
        uint64_t head;
        uint32_t at, end;
    };
    void sort_run();
    void finish(int error);

    Stage stage_ = Stage::Reading;
    int error_ = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir_{nullptr, closedir};
    std::string text_;             // the names, each terminated
    std::vector<uint32_t> starts_; // where each name starts in text_, sorted by runs
    size_t sorted_ = 0;            // starts_ sorted up to here, in runs of run_names
    std::vector<Cursor> heap_;     // the runs being merged, the smallest name first
    std::vector<Name> names_;
};

// The names to list of the folder whose status, through the descriptor it is listed
// by, is `sb`: names already read of that folder while its status is as it was (those of the folder
// listed last, and those that a listing being sent holds), else null. Adding,
// removing or renaming an entry changes a folder's times, and so does a change of its
// mode or owner; the status and the names both come through the one descriptor, so
// that they are of one folder whatever its path leads to meanwhile. Not reading and
// sorting the names again saves a repeated listing a large part of its work.
std::shared_ptr<const DirNames> known_names(const struct stat &sb);
// Offers the names read (done) through `folder`, whose status was `sb` before they
// were read, to later listings of that folder.
void offer_names(int folder, const struct stat &sb, const std::shared_ptr<const DirNames> &names);

// Whether the folder open as `folder`, whose status is `sb`, has times that lie
// settled back, on a file system where they move with every change: only then can
// its status tell that it is unchanged.
bool folder_settled(int folder, const struct stat &sb);
// Whether two statuses are of one folder with the same times: adding, removing or
// renaming an entry changes a folder's times, and so does a change of its mode or owner.
bool same_status(const struct stat &a, const struct stat &b);
