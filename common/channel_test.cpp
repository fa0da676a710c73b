#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tsr {
namespace {

TEST(BoundedChannel, TrySendDropsWhenFullOrClosed) {
    BoundedChannel<int> ch(2);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_TRUE(ch.try_send(2));
    EXPECT_FALSE(ch.try_send(3));
    EXPECT_EQ(ch.recv(), 1);
    EXPECT_TRUE(ch.try_send(4));
    ch.close();
    EXPECT_FALSE(ch.try_send(5));
    EXPECT_EQ(ch.recv(), 2);  // drained after close
    EXPECT_EQ(ch.recv(), 4);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(BoundedChannel, SendWaitsForRoom) {
    BoundedChannel<int> ch(1);
    ASSERT_TRUE(ch.send(1));
    std::thread producer([&] { EXPECT_TRUE(ch.send(2)); });
    EXPECT_EQ(ch.recv(), 1);
    EXPECT_EQ(ch.recv(), 2);
    producer.join();
}

TEST(BoundedChannel, SendForWaitsAWhileAndTellsFullFromClosed) {
    using namespace std::chrono_literals;
    BoundedChannel<int> ch(1);
    ASSERT_TRUE(ch.try_send(1));
    EXPECT_EQ(ch.send_for(2, 20ms), SendOutcome::Full);
    std::thread consumer([&] { EXPECT_EQ(ch.recv(), 1); });
    EXPECT_EQ(ch.send_for(3, 60s), SendOutcome::Sent);  // room made while waiting
    consumer.join();
    std::thread closer([&] { ch.close(); });
    EXPECT_EQ(ch.send_for(4, 60s), SendOutcome::Closed);  // closed while waiting
    closer.join();
    EXPECT_EQ(ch.recv(), 3);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(BoundedChannel, ReplacingSendDropsTheOldestSupersededValueAndQueuesAtTheEnd) {
    BoundedChannel<int> ch(3);
    auto odd = [](int v) { return v % 2 != 0; };
    ASSERT_TRUE(ch.try_send(1));
    ASSERT_TRUE(ch.try_send(2));
    ASSERT_TRUE(ch.try_send(4));
    EXPECT_TRUE(ch.try_send_replacing(5, odd));  // full, but 1 goes
    EXPECT_FALSE(ch.try_send_replacing(6, [](int v) { return v > 10; }));  // full, nothing to drop
    EXPECT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), 4);
    EXPECT_EQ(ch.recv(), 5);
    EXPECT_TRUE(ch.try_send_replacing(7, odd));  // nothing superseded: queued like try_send
    ch.close();
    EXPECT_FALSE(ch.try_send_replacing(9, odd));
    EXPECT_EQ(ch.recv(), 7);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(ChannelEnds, ClosesWhenEverySenderIsGone) {
    auto [tx, rx] = make_channel<int>(4);
    {
        ChannelSender<int> copy = tx;
        ASSERT_TRUE(copy.try_send(1));
        tx.reset();
        EXPECT_TRUE(copy.try_send(2));  // one sender is still alive
    }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);  // drained and closed: no wait
}

TEST(ChannelEnds, SendsFailOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // Whether it is already waiting for room or not, the send must fail once
    // the receiver is gone instead of waiting for ever.
    std::thread waiting([tx = tx] { EXPECT_FALSE(tx.send(2)); });
    rx.reset();
    waiting.join();
    EXPECT_FALSE(tx.try_send(3));
}

TEST(ChannelEnds, OneShotSlotClosesEmptyWhenDropped) {
    auto [tx, rx] = make_channel<int>(1);
    std::thread answering([slot = std::move(tx)] {});  // dropped unanswered
    answering.join();
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), std::nullopt);
}

}  // namespace
}  // namespace tsr
