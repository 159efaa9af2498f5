// Headless Chromium driven over its DevTools protocol, for pages whose state comes
// on the real clock (a media pipeline's, say): the DOM is taken once the page is
// done, however long its loads take, instead of when a budget of time runs out.
#pragma once

#include <string>

// The serialized DOM of the page at `url` (its root element's outerHTML) as soon as
// the JavaScript expression `ready` holds on it, asked again at every change of its
// DOM. A failure, and the DOM as it then is, when that has not come within 30 s; a
// failure too when the browser does not end cleanly once asked to close.
std::string dom_once(const std::string &url, const std::string &ready);
