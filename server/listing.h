// The listing page of a folder: its entries' names in byte order, each looked up for
// its kind, time and size, written as table rows.
#pragma once

#include <event2/bufferevent.h>

// Queues the directory answer for the folder `dirname` (a resource path such as "./"
// or "docs/"): the header block, with the page's length, and the listing page, whose
// rows follow as the output drains; without `body` (a HEAD request) the entries are
// looked up all the same, but only the header block is queued. A listing that would
// take the listings being sent past their memory budget gets 503 instead. `found`,
// when given, is a descriptor that names the folder (as BodyFile::release_folder()
// gives it), taken over; else `dirname` is looked up. Always returns 0.
int send_dir(bufferevent *bev, const char *dirname, bool body = true, int found = -1);
