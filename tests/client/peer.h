// A server for the client's end-to-end tests: listens on port 6666 of one loopback address from
// construction on, takes one connection, and answers each chunk that arrives as a script says.
// It records the chunks one per read, and whether one came before the last was answered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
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

    std::vector<std::string> chunks() const;
    bool wait_chunks(size_t n, std::chrono::milliseconds timeout = 5s) const;
    // True if bytes of a chunk arrived while the one before was still unanswered.
    bool overlapped() const;
    // Sends bytes unasked, or closes the connection, from the test's own thread.
    void send(const std::string &bytes);
    void close_connection();

  private:
    void serve();

    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    Script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> chunks_;
    bool overlapped_ = false;
    std::thread thread_;
};

} // namespace clienttest
