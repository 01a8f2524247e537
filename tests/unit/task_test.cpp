/*
 * Pins the Channel contract between a producer and its Receiver: values arrive in order, a full
 * channel blocks send, and send returns false once the channel is closed or the receiver is gone.
 * Values sent before close are still delivered, and next then gives nullopt.
 */
#include "kit/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace kit {
namespace {

TEST(Channel, DeliversInOrderAndEndsAfterCloseOnceDrained) {
  auto channel = std::make_shared<Channel<int>>(4);
  Receiver<int> receiver(channel);
  EXPECT_TRUE(channel->send(1));
  EXPECT_TRUE(channel->send(2));
  channel->close();
  EXPECT_FALSE(channel->send(3));
  EXPECT_EQ(receiver.next(), 1);
  EXPECT_EQ(receiver.next(), 2);
  EXPECT_EQ(receiver.next(), std::nullopt);
}

TEST(Channel, AFullChannelHoldsTheProducerUntilTheConsumerTakes) {
  auto channel = std::make_shared<Channel<int>>(2);
  Receiver<int> receiver(channel);
  std::atomic<int> sent{0};
  std::promise<void> done;
  ASSERT_TRUE(spawn_task([&] {
                for (int i = 0; i < 5; ++i) {
                  if (channel->send(i)) ++sent;
                }
                done.set_value();
              }).has_value());
  std::vector<int> received;
  // On turn i the consumer has taken i values, so with capacity 2 at most i + 2 sends can have
  // succeeded.
  for (int i = 0; i < 5; ++i) {
    // Never more than the capacity ahead of the consumer.
    EXPECT_LE(sent.load(), i + 2);
    received.push_back(*receiver.next());
  }
  done.get_future().wait();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, DroppingTheReceiverReleasesABlockedProducer) {
  auto channel = std::make_shared<Channel<int>>(1);
  auto receiver = std::make_unique<Receiver<int>>(channel);
  ASSERT_TRUE(channel->send(0));
  auto blocked = std::async(std::launch::async, [&] { return channel->send(1); });
  // Whether the second send is already waiting or has yet to start, it must fail.
  receiver.reset();
  EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace kit
