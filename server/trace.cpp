// The lines the server writes on its trace and its failure reports, one function
// each, so that the whole trace can be read in one place; the escaping of a client's
// text in them; and the gathering of a request's lines into a block written later.
// Carrying them to the descriptors is trace_sink's.
#include "trace.h"

#include "trace_sink.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

namespace {

// A piece of a line; client text (echo) has its control bytes written as \xHH, so
// that a client cannot drive the terminal of whoever watches the trace.
struct Piece {
    Piece(std::string_view t) : text(t) {}
    Piece(const char *t) : text(t) {}
    std::string_view text;
    bool echo = false;
};
Piece echo(const char *text) {
    Piece p(text);
    p.echo = true;
    return p;
}

// The controls other than tab, CR and LF, and DEL.
constexpr bool escaped(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

void append(std::string &to, const Piece &p) {
    if (!p.echo) {
        to.append(p.text);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    for (auto at = p.text.begin(), end = p.text.end(); at != end;) {
        const auto run = std::find_if(at, end, [](char c) { return escaped(c); });
        to.append(at, run);
        if (run == end)
            break;
        const auto c = static_cast<unsigned char>(*run);
        const char code[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        to.append(code, sizeof code);
        at = run + 1;
    }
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
    sink_write(to, made);
}

// The block that trace lines go into, null when they go into the trace.
TraceBlock *gathering = nullptr;

void out(std::initializer_list<Piece> pieces) {
    if (gathering == nullptr) {
        line(Stream::trace, pieces);
        return;
    }
    const size_t before = gathering->text.size();
    try {
        for (const Piece &piece : pieces)
            append(gathering->text, piece);
    } catch (const std::bad_alloc &) {
        gathering->text.resize(before);
        sink_lost(Stream::trace);
    }
}

// Writes the lines held so far in the block that gathers, which goes on gathering.
void commit_gathered() {
    if (gathering != nullptr && !gathering->text.empty()) {
        TraceBlock *block = gathering;
        gathering = nullptr;
        trace_commit(*block);
        gathering = block;
    }
}

// A report comes after the trace that was made before it, held lines too.
void report(std::initializer_list<Piece> pieces) {
    commit_gathered();
    line(Stream::reports, pieces);
}

} // namespace

void trace_open(event_base *base, int out_fd, int err_fd) {
    sink_open(base, out_fd, err_fd);
}

void trace_flush() {
    sink_flush();
}

void trace_close() {
    sink_close();
}

void trace_gather(TraceBlock *block) {
    gathering = block;
}

void trace_commit(TraceBlock &block) {
    std::string_view text = block.text;
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
        sink_write(Stream::trace, text.substr(0, end + 1));
    block.text.clear();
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
    out({"buf[", echo(text), "]\n"});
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
