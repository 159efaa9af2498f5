// The served folder that the request fuzz targets answer from, the connection they
// answer on, and the checks that every answer and every file lookup must pass.
//
// The folder is made once per process in a fresh temporary folder, beside files that
// lie outside it and whose bytes must never appear in an answer. The module's own
// file lookups (stat, lstat, fstatat, open, openat) are routed through this module
// by the linker (--wrap) and checked against the folder during a Visit; its trace
// and its error reports go to /dev/null.
#pragma once

#include <event2/bufferevent.h>
#include <string>

namespace fuzz {

// Makes the folder on the first call; sends the module's trace and reports to
// /dev/null.
void enter_site();

// True when `path`, read relative to the working directory, leads out of it: it is
// absolute, or one of its "/"-separated segments is "..".
bool leaves_folder(const std::string &path);

// One side of a bufferevent pair stands for the connection that an answer is queued
// on; its partner is the client, which receives what the module queues.
class Conn {
  public:
    Conn();
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bufferevent *bev() const { return pair_[0]; }
    // Runs the loop until nothing moves, then removes and returns everything the
    // client has received, file segments included.
    std::string take();

  private:
    bufferevent *pair_[2] = {};
};

// A served connection over a socket pair, started as the listener starts one; the
// client's end is closed, and the connection must be freed, when it goes.
class Served {
  public:
    Served();
    ~Served();
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;

    // The client sends `bytes`.
    void send(const std::string &bytes);
    // The client ends its sending side.
    void end_sending();
    // Runs the loop until nothing moves and returns what the client has received.
    std::string take();

  private:
    int server_fd_ = -1, client_fd_ = -1;
};

struct Answer {
    int code = 0;
    std::string type;
    std::string body;
    std::string location;   // of a 301
    bool listing = false;   // a directory listing page
    bool head_only = false; // a HEAD answer: the header block without its body
};

// Checks that `bytes` is exactly one answer: the five-line head (with a Location line
// in a 301, a Content-Range line in a 206 or 416), a Content-Length equal to the body
// bytes that follow, a 404 whose body is the folder's 404.html, a file body that is
// one of the folder's files (a 206 body the bytes of one at their place), a 301, 416
// and 501 without a body, and nothing from outside the folder. With `may_be_head` an
// answer may also be a header block alone, announcing a body that does not follow.
Answer check_answer(const std::string &bytes, bool may_be_head = false);

// While a Visit lives the served folder is the working directory, and every lookup
// that the module makes must stay inside it and open nothing for writing. The
// working directory is given back afterwards, so that libFuzzer's own relative
// paths (corpus, artifacts) keep their meaning.
class Visit {
  public:
    Visit();
    ~Visit();
    Visit(const Visit &) = delete;
    Visit &operator=(const Visit &) = delete;
    // Every descriptor the module opened meanwhile has been closed again.
    void require_closed() const;
};

} // namespace fuzz
