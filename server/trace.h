// The server's trace on standard output and its failure reports on standard error:
// every fixed line the server prints, one function each, so that the whole trace can
// be read in one place. Trace lines are written piece by piece, with the bytes that a
// printf of their format would give.
#pragma once

// Gives the trace a large buffer when standard output is not a terminal.
void trace_open();

// Banners at the entry and exit of the connection callbacks, `name` being the
// callback's own name.
void trace_begin(const char *name);
void trace_end(const char *name);
// Banners of the accept callback and the accepted socket's descriptor.
void trace_accept_begin();
void trace_accepted(int fd);
void trace_accept_end();

// The received request text, and the three fields split from it.
void trace_request(const char *text);
void trace_fields(const char *method, const char *path, const char *protocol);
// The decoded request path and the resource path derived from it.
void trace_resource(const char *path, const char *pf);
// One entry path of a listing, and the end of the listing.
void trace_entry(const char *path);
void trace_listing_done();

// How a connection ended: the peer's end, or a failure with its error number.
void trace_closed();
void trace_failed(int err);
void trace_interrupt();

// Failure reports on standard error: a lookup or open that failed (errno holds the
// reason), a connection that could not be set up, and accepting that failed for want
// of a resource (said once).
void report_lookup_failed();
void report_cannot_connect();
void report_accept_failed(int err);
