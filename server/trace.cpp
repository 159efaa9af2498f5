// The lines the server writes on its trace and its failure reports, one function
// each, so that the whole trace can be read in one place; the escaping of a client's
// text in them; and the gathering of a request's lines into a block written later.
// Carrying them to the descriptors is trace_sink's.
#include "trace.h"

#include "trace_sink.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// How a piece of a line is written. A client's text is echoed with its control bytes
// as \xHH, so that a client can neither drive the terminal of whoever watches the
// trace nor make a line that reads as the server's: the request text keeps its tabs
// and line ends as they came, but not a "]" right before a line end, with which the
// client could close the bracket the server opened for it; a field split from it (and
// a path made of one) keeps only its tabs.
enum class Echo : uint8_t { none, request, field };

struct Piece {
    Piece(std::string_view t) : text(t) {}
    Piece(const char *t) : text(t) {}
    std::string_view text;
    Echo echo = Echo::none;
};
Piece echo(std::string_view text, Echo how = Echo::field) {
    Piece p(text);
    p.echo = how;
    return p;
}

// The bytes of a client's text written as \xHH: the controls but tab (and but CR and
// LF in the request text), DEL, and the backslash itself, so that the four characters
// "\x1b" and an escaped ESC differ.
constexpr bool escaped(unsigned char c, Echo how) {
    if (c == '\r' || c == '\n')
        return how == Echo::field;
    return (c < 0x20 && c != '\t') || c == 0x7f || c == '\\';
}

// The bytes that may begin an escape: looked up first, so that the runs of plain text
// between them cost one table lookup a byte.
constexpr auto may_escape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; c++)
        table[c] = true;
    table[0x7f] = table['\\'] = table[0xc2] = table[']'] = true;
    return table;
}();

// Whether a line ends at `at` in `text`: LF, or CR LF.
bool line_ends(std::string_view text, size_t at) {
    const std::string_view rest = text.substr(at);
    return rest.starts_with('\n') || rest.starts_with("\r\n");
}

// How many bytes from `at` on are written as \xHH: one escaped byte, or the two of a
// C1 control (U+0080 to U+009F, which terminals obey as controls) in UTF-8; else 0.
size_t escape_length(std::string_view text, size_t at, Echo how) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (escaped(c, how))
        return 1;
    if (c == ']')
        return how == Echo::request && line_ends(text, at + 1) ? 1 : 0;
    if (c == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        return next >= 0x80 && next <= 0x9f ? 2 : 0;
    }
    return 0;
}

void append(std::string &to, const Piece &p) {
    if (p.echo == Echo::none) {
        to.append(p.text);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    const std::string_view text = p.text;
    size_t plain = 0; // where the bytes not yet appended start
    for (size_t at = 0; at < text.size();) {
        const size_t n =
            may_escape[static_cast<unsigned char>(text[at])] ? escape_length(text, at, p.echo) : 0;
        if (n == 0) {
            at++;
            continue;
        }
        to.append(text.substr(plain, at - plain));
        for (const size_t end = at + n; at < end; at++) {
            const auto c = static_cast<unsigned char>(text[at]);
            const char code[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            to.append(code, sizeof code);
        }
        plain = at;
    }
    to.append(text.substr(plain));
}

// While a block is written a slice at a time (trace_claim), the lines made between its
// slices, of either stream, wait in `held` in the order they were made, each with its
// number: a line is made when it is handed on (a block's lines when it is committed).
enum class Claim : uint8_t { none, between, within };
Claim claim = Claim::none;
struct HeldLine {
    size_t end;    // in held_text
    uint64_t made; // its number among the lines made
    Stream to;
};
std::string held_text;
std::deque<HeldLine> held;
uint64_t made = 0;
// The held lines' bound: past it the connections stop reading, and a block being
// written is written to its end (see trace_held_full).
constexpr size_t held_max = 4 << 20;
// Runs the hook of trace_on_out from the loop once held lines have gone out.
event *out_event = nullptr;
void (*out_hook)() = nullptr;

void out_cb(evutil_socket_t, short, void *) {
    if (out_hook != nullptr)
        out_hook();
}

// Hands `text`, one line, to the sink of `to`, or holds it back behind a block.
void emit(Stream to, std::string_view text) {
    made++;
    if (claim != Claim::between) {
        sink_write(to, text);
        return;
    }
    const size_t before = held_text.size();
    try {
        held_text.append(text);
        held.push_back({held_text.size(), made, to});
    } catch (const std::bad_alloc &) {
        held_text.resize(before);
        sink_lost(to);
    }
}

// The held lines go out, in the order they were made, and whoever waits for them is
// told from the loop.
void release_held() {
    if (held.empty())
        return;
    const std::string_view text = held_text;
    size_t at = 0;
    for (const HeldLine &l : held) {
        sink_write(l.to, text.substr(at, l.end - at));
        at = l.end;
    }
    held.clear();
    held_text.clear();
    if (held_text.capacity() > held_max)
        held_text.shrink_to_fit();
    if (out_event != nullptr)
        event_active(out_event, EV_WRITE, 0);
}

// Makes one line of `pieces` and hands it to the sink of `to`; a line that cannot be
// made for want of memory is counted as dropped.
void line(Stream to, std::initializer_list<Piece> pieces) {
    // One text for every line, so that making a line allocates nothing once it has
    // grown to the longest.
    static std::string made;
    made.clear();
    try {
        for (const Piece &piece : pieces)
            append(made, piece);
    } catch (const std::bad_alloc &) {
        sink_lost(to);
        return;
    }
    emit(to, made);
}

// The block that trace lines go into, null when they go into the trace.
TraceBlock *gathering = nullptr;
// The trace goes to /dev/null: its lines are not made at all, since nobody reads them.
bool unread = false;

void out(std::initializer_list<Piece> pieces) {
    if (unread)
        return;
    if (gathering == nullptr) {
        line(Stream::trace, pieces);
        return;
    }
    const size_t before = gathering->text.size();
    try {
        for (const Piece &piece : pieces)
            append(gathering->text, piece);
        gathering->ends.push_back(gathering->text.size());
    } catch (const std::bad_alloc &) {
        gathering->text.resize(before);
        sink_lost(Stream::trace);
    }
}

// Writes the lines held so far in the block that gathers, which goes on gathering.
void commit_gathered() {
    if (gathering != nullptr)
        trace_commit(*gathering);
}

// A report comes after the trace that was made before it, held lines too.
void report(std::initializer_list<Piece> pieces) {
    commit_gathered();
    line(Stream::reports, pieces);
}

} // namespace

void trace_open(event_base *base, int out_fd, int err_fd) {
    sink_open(base, out_fd, err_fd);
    unread = sink_discards(Stream::trace);
    out_event = event_new(base, -1, 0, out_cb, nullptr);
}

bool trace_unread() {
    return unread;
}

void trace_flush() {
    sink_flush();
}

void trace_close() {
    if (claim != Claim::none)
        trace_unclaim();
    if (out_event != nullptr)
        event_free(out_event);
    out_event = nullptr;
    sink_close();
    unread = false;
}

void trace_gather(TraceBlock *block) {
    gathering = block;
}

bool trace_claim() {
    if (claim != Claim::none)
        return false;
    claim = Claim::within;
    return true;
}

void trace_claim_slice(bool within) {
    claim = within ? Claim::within : Claim::between;
}

void trace_unclaim() {
    claim = Claim::none;
    release_held();
}

uint64_t trace_made() {
    return made;
}

bool trace_out(uint64_t mark) {
    return held.empty() || held.front().made > mark;
}

bool trace_held_full() {
    return held_text.size() >= held_max;
}

void trace_on_out(void (*hook)()) {
    out_hook = hook;
}

void trace_commit(TraceBlock &block) {
    const std::string_view text = block.text;
    size_t at = 0;
    for (size_t end : block.ends) {
        emit(Stream::trace, text.substr(at, end - at));
        at = end;
    }
    block.text.clear();
    block.ends.clear();
}

void trace_begin(const char *name) {
    out({"******************** begin call ", name, ".........\n"});
}
void trace_end(const char *name) {
    out({"******************** end call ", name, ".........\n"});
}

void trace_accept_begin() {
    out({"******************** begin call-------listener_cb\n"});
}
void trace_accepted(int fd) {
    char digits[16] = {};
    std::to_chars(digits, digits + sizeof digits - 1, fd);
    out({"fd is ", digits, "\n"});
}
void trace_accept_end() {
    out({"******************** end call-------listener_cb\n"});
}

void trace_request(const char *text) {
    out({"buf[", echo(text, Echo::request), "]\n"});
}
void trace_fields(const char *method, const char *path, const char *protocol) {
    out({"method[", echo(method), "], path[", echo(path), "], protocol[", echo(protocol), "]\n"});
}
void trace_resource(const char *path, const char *pf) {
    out({"***** http Request Resource Path =  ", echo(path), ", pf = ", echo(pf), "\n"});
}
void trace_entry(const char *path) {
    // The folder's part comes from the request, the name from whoever named the file.
    out({"############# path = ", echo(path), "\n"});
}
void trace_entry(std::string_view folder, std::string_view name) {
    // A two-byte control may straddle the folder's end and the name's start: such a
    // path is echoed whole.
    if (!folder.empty() && folder.back() == '\xc2') {
        std::string path(folder);
        path += name;
        trace_entry(path.c_str());
        return;
    }
    out({"############# path = ", echo(folder), echo(name), "\n"});
}
void trace_listing_done() {
    out({"################# Dir Read OK !!!!!!!!!!!!!!\n"});
}

void trace_closed() {
    out({"Connection closed.\n"});
}
void trace_failed(int err) {
    out({"Got an error on the connection: ", strerror(err), "\n"});
}
void trace_interrupt() {
    out({"Caught an interrupt signal; exiting cleanly in one seconds.\n"});
}
void trace_done() {
    out({"done\n"});
}

void report_lookup_failed() {
    // As perror("open file err:") writes it.
    report({"open file err:: ", strerror(errno), "\n"});
}
void report_cannot_connect() {
    report({"Error constructing bufferevent!"});
}
void report_accept_failed(int err) {
    static bool said = false;
    if (!said)
        report({"accept error: ", strerror(err), " (new connections wait 100 ms at a time)\n"});
    said = true;
}
void report_no_memory_for_answer() {
    report({"pagewell: answer dropped: ", strerror(ENOMEM), "\n"});
}

void report_listings_cut(size_t ended, size_t refused) {
    if (ended > 0) {
        char count[24] = {};
        std::to_chars(count, count + sizeof count - 1, ended);
        report({"pagewell: ", count,
                " listings were ended to make room for others: their clients took none of "
                "their pages for 60 s while others waited\n"});
    }
    if (refused > 0) {
        char count[24] = {};
        std::to_chars(count, count + sizeof count - 1, refused);
        report({"pagewell: ", count, " listings were answered 503: they waited 10 s for room\n"});
    }
}
