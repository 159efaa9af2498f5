// The little JSON that the browsers' protocols need: a text quoted as a JSON string,
// and the string value of a key read back out of an answer.
#pragma once

#include <optional>
#include <string>

// `s` as a JSON string, quotes included.
std::string json_quote(const std::string &s);

// The value of the first `"key":"..."` in `json`, its escapes undone (\u ones into
// UTF-8); nullopt when there is none. A quoted key cannot match inside another
// string, whose own quotes are escaped.
std::optional<std::string> json_string_of(const std::string &json, const std::string &key);
