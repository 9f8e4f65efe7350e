// The bounded channel: a full queue holds its senders back, values arrive in
// order, and either side's end is seen by the other.
#include <gtest/gtest.h>

#include <future>

#include "support/channel.hpp"

namespace channel_test {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

Task<bool> send_value(runtime::ChannelSender<int> tx, int value) {
  auto send = tx.send(value);
  co_return co_await std::move(send);
}

Task<std::vector<int>> receive_all(runtime::ChannelReceiver<int>& rx) {
  std::vector<int> out;
  for (;;) {
    auto next = rx.recv();
    auto value = co_await std::move(next);
    if (!value) co_return out;
    out.push_back(*value);
  }
}

TEST(Channel, AFullQueueHoldsTheSenderBackUntilAValueIsTaken) {
  auto clock = std::make_shared<support::ManualClock>();
  auto [tx, rx] = runtime::channel<int>(2);
  EXPECT_TRUE(runtime::block_on(send_value(tx, 1)));
  EXPECT_TRUE(runtime::block_on(send_value(tx, 2)));
  // The third send is still waiting when its time limit passes.
  auto held = std::async(std::launch::async,
                         [&] { return runtime::block_on(runtime::with_timeout(clock, 1s, send_value(tx, 3))); });
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  clock->advance(1s);
  EXPECT_EQ(held.get(), std::nullopt) << "a full queue takes no third value";

  auto waiting = std::async(std::launch::async, [&] { return runtime::block_on(send_value(tx, 4)); });
  auto first = rx.recv();
  EXPECT_EQ(runtime::block_on(std::move(first)), 1);
  EXPECT_TRUE(waiting.get()) << "taking a value lets a waiting sender in";
  { auto gone = std::move(tx); }
  EXPECT_EQ(runtime::block_on(receive_all(rx)), (std::vector<int>{2, 4})) << "the end comes after what was queued";
}

TEST(Channel, AReceiverThatGoesDropsTheQueueAndEndsEverySend) {
  auto [tx, rx] = runtime::channel<int>(1);
  EXPECT_TRUE(runtime::block_on(send_value(tx, 1)));
  auto waiting = std::async(std::launch::async, [&] { return runtime::block_on(send_value(tx, 2)); });
  { auto gone = std::move(rx); }
  EXPECT_FALSE(waiting.get()) << "a sender waiting for room learns that nobody receives";
  EXPECT_FALSE(runtime::block_on(send_value(tx, 3)));
  EXPECT_FALSE(tx.receiver_alive());
}

}  // namespace
}  // namespace channel_test
