// Switching the keying and PTT lines, readiness, and the serial ports' helpers.
#include <gtest/gtest.h>

#include "keyer.h"
#include "test_doubles.h"

namespace keyspark {
namespace {

using testing::RecordingPort;
using testing::RecordingTxEvent;

TEST(Lines, Ready) {
  // A simulated line is a NullPort in place of both ports.
  struct Case {
    bool key_port, ptt_port, ptt_enabled, simulate, test_active, ready;
  };
  const Case cases[] = {
      {false, false, false, false, false, false}, {true, false, false, false, false, true},
      {true, false, true, false, false, false},   {true, true, true, false, false, true},
      {false, false, true, true, false, true},    {true, true, true, false, true, false},
      {false, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    EventQueue q;
    Keyer k(q);
    std::shared_ptr<SerialPort> p = std::make_shared<RecordingPort>();
    if (c.simulate) p = std::make_shared<NullPort>();
    k.set_port(c.key_port || c.simulate ? p : nullptr, Line::rts, false, c.ptt_port || c.simulate ? p : nullptr, Line::dtr,
               false, c.ptt_enabled);
    k.set_test_active(c.test_active);
    EXPECT_EQ(k.ready(), c.ready) << c.key_port << c.ptt_port << c.ptt_enabled << c.simulate << c.test_active;
  }
}

TEST(Lines, TestKeyOnAPortThatHasGoneFailsAndTheReleaseStillCompletes) {
  EventQueue q;
  auto tx = std::make_unique<RecordingTxEvent>();
  auto* txp = tx.get();
  Keyer k(q, nullptr, std::move(tx));
  auto port = std::make_shared<RecordingPort>();
  k.set_port(port, Line::rts, false, port, Line::dtr, false, true);
  k.manual_ptt(true);
  k.manual_key(true);
  ASSERT_TRUE(k.ptt_on());
  port->fail_after(0);
  EXPECT_THROW(k.manual_key(true), PortError);
  EXPECT_NO_THROW((void)k.key_up_safe());
  EXPECT_NO_THROW(k.hold());
  EXPECT_FALSE(k.ptt_on());
  ASSERT_FALSE(txp->changes().empty());
  EXPECT_FALSE(txp->changes().back().level);
}

TEST(Lines, TestKeySetsTheTransmitEventOnlyWithAPort) {
  EventQueue q;
  auto tx = std::make_unique<RecordingTxEvent>();
  auto* txp = tx.get();
  Keyer k(q, nullptr, std::move(tx));
  k.set_port(std::make_shared<NullPort>(), Line::rts, false, nullptr, Line::dtr, false, false);
  k.manual_key(true);
  EXPECT_TRUE(txp->changes().empty());
  auto port = std::make_shared<RecordingPort>();
  k.set_port(port, Line::rts, false, nullptr, Line::dtr, false, false);
  k.manual_key(true);
  ASSERT_EQ(txp->changes().size(), 1u);
  EXPECT_TRUE(txp->changes()[0].level);
  EXPECT_TRUE(port->changes_of("RTS").back().level);
}

// The window's test key: PTT and key on by hand while the thread takes nothing, then released.
TEST(Lines, TestKeyKeysByHandAndResetsTheEventAfterwards) {
  EventQueue q;
  auto tx = std::make_unique<RecordingTxEvent>();
  auto* txp = tx.get();
  Keyer k(q, nullptr, std::move(tx));
  auto port = std::make_shared<RecordingPort>();
  k.set_port(port, Line::rts, true, port, Line::dtr, false, true);
  const std::size_t before = port->count();
  k.set_test_active(true);
  EXPECT_FALSE(k.ready());
  k.manual_ptt(true);
  k.manual_key(true);
  EXPECT_TRUE(k.ptt_on());
  (void)k.key_up_safe();
  (void)k.ptt_off_safe();
  k.set_test_active(false);
  EXPECT_TRUE(k.ready());
  ASSERT_EQ(txp->changes().size(), 1u);
  EXPECT_TRUE(txp->changes()[0].level);
  k.reset_tx_event_if_idle();
  ASSERT_EQ(txp->changes().size(), 2u);
  EXPECT_FALSE(txp->changes()[1].level);
  std::vector<std::string> switched;
  for (const auto& c : port->changes()) switched.push_back(c.line + (c.level ? " 1" : " 0"));
  switched.erase(switched.begin(), switched.begin() + static_cast<std::ptrdiff_t>(before));
  // The keying line is inverted: key down releases RTS.
  EXPECT_EQ(switched, (std::vector<std::string>{"DTR 1", "RTS 0", "RTS 1", "DTR 0"}));

  port->fail_after(0);
  EXPECT_THROW(k.manual_ptt(true), PortError);
  EXPECT_NO_THROW((void)k.ptt_off_safe());
  EXPECT_FALSE(k.ptt_on());
}

// A signal's key-up stops the keyer first; a test-key handler running beside it must not key again.
TEST(Lines, NothingSwitchesOnAfterStop) {
  EventQueue q;
  auto tx = std::make_unique<RecordingTxEvent>();
  auto* txp = tx.get();
  Keyer k(q, nullptr, std::move(tx));
  auto port = std::make_shared<RecordingPort>();
  k.set_port(port, Line::rts, false, port, Line::dtr, false, true);
  k.stop();
  const std::size_t before = port->count();
  k.manual_ptt(true);
  k.manual_key(true);
  EXPECT_FALSE(k.ptt_on());
  EXPECT_TRUE(txp->changes().empty());
  for (std::size_t i = before; i < port->changes().size(); ++i) EXPECT_FALSE(port->changes()[i].level);
  EXPECT_TRUE(k.key_up_safe());
  EXPECT_TRUE(k.ptt_off_safe());
}

TEST(SerialPorts, NaturalOrder) {
  std::vector<PortInfo> ports = {{"COM10", "a"}, {"COM2", "b"}, {"/dev/ttyUSB10", ""}, {"COM", "c"},
                                 {"COM1", "d"},  {"/dev/ttyACM1", ""}, {"/dev/ttyUSB2", ""}, {"/dev/ttyS0", ""}};
  sort_ports_natural(ports);
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.device);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB10", "COM",
                                             "COM1", "COM2", "COM10"}));
  EXPECT_EQ(ports[4].description, "c");
}

TEST(SerialPorts, OpeningAMissingDeviceReturnsAnError) {
  const auto r = open_port("/dev/ttyKeysparkMissing7", false, false);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such serial port: /dev/ttyKeysparkMissing7");
}

}  // namespace
}  // namespace keyspark
