// Fuzz target for strencode at every capacity. The input, up to its first zero byte
// and at most max_input bytes, is the text to encode; for each capacity from 0 to a
// few bytes past the whole encoding, the output buffer ends where a heap block ends,
// so that the address sanitizer sees any byte written past it.
//
// What must hold: the whole encoding holds only bytes that are safe in a link target
// and decodes back to the input; at every capacity the output is terminated within
// the buffer, is the whole encoding cut after a complete escape (so it decodes to a
// prefix of the input), keeps no less as the capacity grows, leaves at most three
// bytes of a too small buffer unused, and is whole once the buffer has room for the
// whole encoding plus three bytes.
#include "courier.h"
#include "require.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every capacity is tried, so the work grows with the square of the input.
constexpr size_t max_input = 1024;

bool is_link_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("/_.-~%", c) != nullptr);
}

// Output buffers whose last byte is the last byte of one heap block, so that the
// address sanitizer sees a write past any capacity up to the block's size.
class EndAligned {
  public:
    explicit EndAligned(size_t size) : block_(new char[size]), size_(size) {}
    // The encoding of `from` in a buffer of exactly `cap` bytes.
    std::string encoded(const char *from, size_t cap) const {
        if (cap > size_)
            fuzz::fail("capacity beyond the block");
        char *to = block_.get() + (size_ - cap);
        memset(to, 0xa5, cap); // no terminator left over from an earlier call
        strencode(to, cap, from);
        if (cap == 0)
            return "";
        const size_t len = strnlen(to, cap);
        if (len == cap)
            fuzz::fail("no terminator within " + std::to_string(cap) + " bytes");
        return {to, len};
    }

  private:
    std::unique_ptr<char[]> block_;
    size_t size_;
};

std::string decoded(const std::string &s) {
    std::string out = s;
    strdecode(out.data(), out.data());
    return out.c_str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const std::string in(text, strnlen(text, size < max_input ? size : max_input));
    auto from = std::make_unique<char[]>(in.size() + 1);
    memcpy(from.get(), in.c_str(), in.size() + 1);

    // Three bytes for every input byte and a terminator are room enough, with a margin.
    const size_t room = 3 * in.size() + 5;
    const EndAligned out_buf(room);
    const std::string whole = out_buf.encoded(from.get(), room);
    auto check = [&](bool ok, const char *what, size_t cap, const std::string &out) {
        if (!ok)
            fuzz::fail(std::string(what) + " at capacity " + std::to_string(cap) + ": " +
                       fuzz::shown(out) + "\ninput: " + fuzz::shown(in));
    };
    for (unsigned char c : whole)
        check(is_link_safe(c), "unsafe byte in the whole encoding", room, whole);
    check(decoded(whole) == in, "the whole encoding does not decode back", room, whole);
    // The lengths at which the whole encoding may be cut: after a byte or an escape.
    std::vector<bool> cut_ok(whole.size() + 1, false);
    for (size_t i = 0; i < whole.size(); i += whole[i] == '%' ? 3 : 1)
        cut_ok[i] = true;
    cut_ok[whole.size()] = true;

    size_t kept = 0;
    for (size_t cap = 0; cap <= whole.size() + 5; cap++) {
        const std::string out = out_buf.encoded(from.get(), cap);
        check(whole.compare(0, out.size(), out) == 0, "not a prefix of the whole encoding", cap,
              out);
        check(cut_ok[out.size()], "cut inside an escape", cap, out);
        check(out.size() >= kept, "kept less than at a smaller capacity", cap, out);
        kept = out.size();
        check(out == whole || out.size() + 4 >= cap, "needlessly short", cap, out);
        check(cap < whole.size() + 4 || out == whole, "not whole", cap, out);
    }
    return 0;
}
