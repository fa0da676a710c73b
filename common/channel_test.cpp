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

}  // namespace
}  // namespace tsr
