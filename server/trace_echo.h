// The escaping of a client's text in the trace's lines: which bytes are written as
// \xHH wherever a client's text (or a name from whoever can write a folder) is echoed,
// and the pieces that a line is made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
inline Piece echo(std::string_view text, Echo how = Echo::field) {
    Piece p(text);
    p.echo = how;
    return p;
}

// Appends the piece `p` to `to`, echoed as it says.
void append_piece(std::string &to, const Piece &p);
