// The kept bufferevents: one given back comes back quiet and empty for the next
// connection, and one that could carry something of its last connection into the
// next, or one past the bound, is freed instead.
#include "spare_streams.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class SpareStreams : public testing::Test {
  protected:
    void SetUp() override {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, old_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, new_), 0);
    }
    void TearDown() override {
        free_spare_streams();
        for (int fd : {old_[0], old_[1], new_[0], new_[1]})
            close(fd);
        event_base_free(base_);
    }

    event_base *base_ = nullptr;
    int old_[2] = {-1, -1}; // the socket a bufferevent served last
    int new_[2] = {-1, -1}; // the next connection's
};

TEST_F(SpareStreams, OneGivenBackIsTakenNextQuietAndEmpty) {
    bufferevent *bev = take_stream(base_, old_[0]);
    ASSERT_NE(bev, nullptr);
    ASSERT_EQ(bufferevent_getfd(bev), old_[0]);
    // It reads on, part of a request come.
    ASSERT_EQ(bufferevent_enable(bev, EV_READ), 0);
    ASSERT_EQ(write(old_[1], "GET / HTTP/1.1\r\n", 16), 16);
    event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    ASSERT_EQ(evbuffer_get_length(bufferevent_get_input(bev)), 16u);
    give_back(bev);

    bufferevent *next = take_stream(base_, new_[0]);
    ASSERT_EQ(next, bev);
    EXPECT_EQ(bufferevent_getfd(next), old_[0]) << "its socket is given only when it is used";
    EXPECT_EQ(bufferevent_get_enabled(next), 0);
    EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(next)), 0u);
    bufferevent_free(next);
}

TEST_F(SpareStreams, OneWithOutputLeftOrPastTheBoundIsFreed) {
    // Output left would go to the next connection: it is freed, and the next take
    // makes a bufferevent on the new socket.
    bufferevent *bev = take_stream(base_, old_[0]);
    ASSERT_NE(bev, nullptr);
    ASSERT_EQ(evbuffer_add(bufferevent_get_output(bev), "rest of an answer", 17), 0);
    give_back(bev);
    bufferevent *next = take_stream(base_, new_[0]);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(bufferevent_getfd(next), new_[0]);
    bufferevent_free(next);

    // Of more than the bound given back, the bound is kept.
    std::vector<bufferevent *> made;
    for (int i = 0; i < 100; i++) {
        made.push_back(bufferevent_socket_new(base_, old_[0], 0));
        ASSERT_NE(made.back(), nullptr);
    }
    for (bufferevent *b : made)
        give_back(b);
    size_t kept = 0;
    for (;;) {
        bufferevent *b = take_stream(base_, new_[0]);
        ASSERT_NE(b, nullptr);
        const bool was_kept = bufferevent_getfd(b) == old_[0];
        bufferevent_free(b);
        if (!was_kept)
            break;
        kept++;
    }
    EXPECT_EQ(kept, 64u);
}

} // namespace
