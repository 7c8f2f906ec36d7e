// The UDP listener on loopback: datagrams both ways, a wake-up from another thread, a port taken.
#include "net/udp_listener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace keyspark {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(UdpListener, ReceivesFromAPeerAndAnswersIt) {
  UdpListener server, client;
  ASSERT_EQ(server.open("127.0.0.1", 0).error(), "");
  ASSERT_EQ(client.open("127.0.0.1", 0).error(), "");
  ASSERT_NE(server.port(), 0);
  // The longest datagram there is arrives whole, after a short one, in order.
  const std::string longest(65507, 'x');
  ASSERT_EQ(client.send_to({kLoopback, static_cast<std::uint16_t>(server.port())}, "\x1b" "2").error(), "");
  ASSERT_EQ(client.send_to({kLoopback, static_cast<std::uint16_t>(server.port())}, longest).error(), "");
  const std::optional<Datagram> first = server.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "\x1b" "2");
  EXPECT_TRUE(first->from.loopback());
  EXPECT_EQ(first->from.port, client.port());
  const std::optional<Datagram> second = server.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, longest);

  ASSERT_EQ(server.send_to(first->from, "reply").error(), "");
  const std::optional<Datagram> answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, "reply");
  EXPECT_EQ(answer->from.port, server.port());
}

TEST(UdpListener, WakeEndsAWaitingReceiveAndEveryLaterOne) {
  UdpListener l;
  ASSERT_EQ(l.open("127.0.0.1", 0).error(), "");
  std::optional<Datagram> got{Datagram{}};
  std::thread receiver([&] { got = l.receive(); });
  l.wake();
  receiver.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(l.receive());
}

TEST(UdpListener, APortInUseOrABadAddressIsRefusedWithAReason) {
  UdpListener first, second, bad;
  ASSERT_EQ(first.open("127.0.0.1", 0).error(), "");
  const Status taken = second.open("127.0.0.1", first.port());
  EXPECT_FALSE(taken.ok());
  EXPECT_FALSE(taken.error().empty());
  EXPECT_EQ(bad.open("localhost", 0).error(), "not an IPv4 address: localhost");
}

}  // namespace
}  // namespace keyspark
