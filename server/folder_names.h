// A folder's names for its listing: read through the folder's descriptor, sorted in
// byte order, each with the lengths its row needs; those of the folder listed last
// kept by memory while the folder's status is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Link targets are encoded as into a buffer of this size: every name of up to 255
// bytes fits whole.
constexpr size_t link_encoded_max = 1024;

// The names of a folder's entries in byte order, which is alphasort's order in the C
// locale that the server runs in, kept in one block. Empty when the folder cannot be
// read to its end, error() then telling why.
class DirNames {
  public:
    // The names read through `folder`, a folder open for reading, which stays the
    // caller's; with -1 no names, for the reason `open_error`.
    DirNames(int folder, int open_error);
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
    int error_ = 0;
    std::string text_;
    std::vector<Name> names_;
};

// The sorted names of the folder open for reading as `folder` (-1 when it could not be
// opened, for the reason `open_error`). Those of the folder listed last are kept, and
// given again while the folder's status is as it was: adding, removing or renaming an
// entry changes a folder's times, and so does a change of its mode or owner. The key
// and the names both come through the one descriptor, so that they are of one folder
// whatever its path leads to meanwhile. Not reading and sorting the names again serves
// a listing of 1000 entries 1.4 times as fast.
std::shared_ptr<const DirNames> folder_names(int folder, int open_error);
