#include "common/sync/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarvel::sync {
namespace {

using namespace std::chrono_literals;

TEST(Channel, MessagesArriveInOrderThenTheSendersEndIsSeen) {
  auto [tx, rx] = make_channel<std::string>();
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(std::to_string(i));
  });  // the sender goes with the thread
  std::optional<std::string> got;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(rx.receive_for(5s, got), ReceiveStatus::Message);
    EXPECT_EQ(*got, std::to_string(i));
  }
  writer.join();
  EXPECT_EQ(rx.receive_for(5s, got), ReceiveStatus::Disconnected);
}

TEST(Channel, ATimedOutReceiveAndAGoneReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::optional<int> got;
  EXPECT_EQ(rx.receive_for(20ms, got), ReceiveStatus::TimedOut);
  EXPECT_FALSE(got);
  EXPECT_FALSE(tx.receiver_gone());
  rx.close();
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, AOneMessageChannelKeepsTheFirstAndNeverBlocks) {
  auto [tx, rx] = make_one_message_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(tx.send(3));
  std::optional<int> got;
  EXPECT_EQ(rx.receive_for(1s, got), ReceiveStatus::Message);
  EXPECT_EQ(got, 3);
}

TEST(Channel, AWaitingSendHoldsItsMessageUntilThereIsRoomOrTheReceiverLeaves) {
  auto [tx, rx] = make_one_message_channel<int>();
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 0; i <= 51; ++i) EXPECT_TRUE(tx.send_waiting(i));
    // 51 fills the one place and the reader leaves without it: this one waits, then is refused.
    EXPECT_FALSE(tx.send_waiting(52));
  });
  std::optional<int> got;
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(rx.receive_for(5s, got), ReceiveStatus::Message);
    EXPECT_EQ(*got, i);  // none dropped, none out of order
  }
  std::this_thread::sleep_for(50ms);
  rx.close();
  writer.join();
}

}  // namespace
}  // namespace tarvel::sync
