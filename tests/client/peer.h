// A server for the client's end-to-end tests: listens on port 6666 of one loopback address from
// construction on, takes one connection, and answers each chunk that arrives as a script says.
// It records the chunks one per read, and whether one came before the last was answered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace clienttest {

using namespace std::chrono_literals;

struct Answer {
    enum Kind {
        Reply,  // send `bytes`
        Silent, // send nothing
        Close,  // close the connection (end of file for the client)
        Reset,  // abort the connection (the client's read fails)
    } kind = Reply;
    std::string bytes;
};

using Script = std::function<Answer(const std::string &chunk)>;

class PeerServer {
  public:
    PeerServer(const std::string &addr, Script script);
    ~PeerServer();
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;

    // The client's process, once the test has started it. A chunk is answered only once the
    // client can send nothing more before its reply: it sleeps in a read (of the reply, or of
    // its input) or has ended, and the peer has every byte it sent.
    void watch(pid_t client);

    std::vector<std::string> chunks() const;
    bool wait_chunks(size_t n, std::chrono::milliseconds timeout = 30s) const;
    // True if bytes of a chunk arrived while the one before was still unanswered.
    bool overlapped() const;
    // Sends bytes unasked, or closes the connection, from the test's own thread.
    void send(const std::string &bytes);
    void close_connection();

  private:
    void serve();

    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    std::atomic<pid_t> client_{0};
    Script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> chunks_;
    bool overlapped_ = false;
    std::thread thread_;
};

// The descriptor that process `pid` sleeps reading; -1 while it does anything else (from the
// moment it is woken it runs, as far as /proc tells), and once it has ended.
int reading_fd(pid_t pid);

} // namespace clienttest
