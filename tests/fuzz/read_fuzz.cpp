// Fuzz target for the request read and split of conn_readcb: any bytes, delivered to
// a served connection in pieces that the input chooses, after which the client ends
// its sending side (so that a request line still unended is answered as it stands).
//
// Input: byte 0 holds in its low three bits the number of cuts (0 to 7); each cut
// is a two-byte little-endian piece length (taken modulo what is left, plus one);
// the rest is the request bytes, the last piece taking whatever remains.
//
// What must hold: nothing is written past a request field (the sanitizers watch the
// fields), the client gets at most one answer and it passes check_answer (a header
// block alone only where the bytes sent hold "head"), a first
// piece that starts with a GET request line is answered, nothing outside the folder
// is looked up, and every file opened for an answer is closed with its connection.
#include "courier.h"
#include "require.h"
#include "site.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// What one call of the read callback takes at most.
constexpr size_t read_size = 4096;

std::vector<std::string> split_pieces(const uint8_t *data, size_t size) {
    std::vector<std::string> pieces;
    if (size == 0)
        return pieces;
    size_t cuts = data[0] & 7u;
    size_t pos = 1;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < cuts && pos + 2 <= size; i++, pos += 2)
        lengths.push_back(data[pos] | static_cast<size_t>(data[pos + 1]) << 8);
    std::string rest(reinterpret_cast<const char *>(data) + pos,
                     reinterpret_cast<const char *>(data) + size);
    for (size_t len : lengths) {
        len %= rest.size() + 1;
        pieces.push_back(rest.substr(0, len));
        rest.erase(0, len);
    }
    pieces.push_back(rest);
    return pieces;
}

// True when the text of one read is a GET request line that names a path: "GET" in
// any case, a blank, optional white space, then a byte that can start a path.
bool is_get_line(const std::string &text) {
    if (text.size() < 5 || strncasecmp(text.c_str(), "GET ", 4) != 0)
        return false;
    size_t i = 4;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        i++;
    return i < text.size() && text[i] != '\0';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> pieces = split_pieces(data, size);
    std::string got;
    fuzz::Visit visit;
    {
        fuzz::Served conn;
        for (const std::string &piece : pieces) {
            if (piece.empty())
                continue;
            conn.send(piece);
            got += conn.take();
        }
        conn.end_sending();
        got += conn.take();
    }
    visit.require_closed();

    // The request may be a HEAD request, whose answer is a header block alone; its
    // method may have come in pieces.
    std::string sent;
    for (const std::string &piece : pieces)
        sent += piece;
    for (char &c : sent)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const bool may_be_head = sent.find("head") != std::string::npos;
    if (!got.empty())
        fuzz::check_answer(got, may_be_head);
    for (const std::string &piece : pieces) {
        if (piece.empty())
            continue;
        // The first piece reaches an idle connection, so it starts the first request.
        if (is_get_line(piece.substr(0, read_size)))
            fuzz::require(!got.empty(),
                          "a GET request line got no answer: " + fuzz::shown(piece.substr(0, 200)));
        break;
    }
    return 0;
}
