// The trace on standard output and the failure reports on standard error.
#include "trace.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

// Writes the pieces of a line one after the other, as printf would write them through
// "%s" conversions, without parsing a format on every request.
void out(std::initializer_list<const char *> pieces) {
    for (const char *piece : pieces)
        fputs(piece, stdout);
}

} // namespace

void trace_open() {
    // The trace goes to a file or a pipe in long runs: a larger buffer takes fewer
    // writes for it. A terminal keeps its line-at-a-time stream.
    static char buf[64 << 10];
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, buf, _IOFBF, sizeof buf);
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
    out({"buf[", text, "]\n"});
}
void trace_fields(const char *method, const char *path, const char *protocol) {
    out({"method[", method, "], path[", path, "], protocol[", protocol, "]\n"});
}
void trace_resource(const char *path, const char *pf) {
    out({"***** http Request Resource Path =  ", path, ", pf = ", pf, "\n"});
}
void trace_entry(const char *path) {
    out({"############# path = ", path, "\n"});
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

void report_lookup_failed() {
    perror("open file err:");
}
void report_cannot_connect() {
    fputs("Error constructing bufferevent!", stderr);
}
void report_accept_failed(int err) {
    static bool said = false;
    if (!said)
        fprintf(stderr, "accept error: %s (new connections wait 100 ms at a time)\n",
                strerror(err));
    said = true;
}
