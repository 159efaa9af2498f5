// The served folder that the request fuzz targets answer from, the connection they
// answer on, and the checks that every answer and every file lookup must pass.
//
// The folder is made once per process in a fresh temporary folder, beside files that
// lie outside it and whose bytes must never appear in an answer. The module's own
// file lookups (stat, lstat, fstatat, open, opendir) are routed through this module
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
    // Runs the loop until nothing moves and returns what the client has received.
    std::string take();

  private:
    int server_fd_ = -1, client_fd_ = -1;
};

struct Answer {
    int code = 0;
    std::string type;
    std::string body;
    bool listing = false; // a directory listing page
};

// Checks that `bytes` is exactly one answer: the five-line head, a Content-Length
// equal to the body bytes that follow, a 404 whose body is the folder's 404.html, a
// file body that is one of the folder's files, and nothing from outside the folder.
Answer check_answer(const std::string &bytes);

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
