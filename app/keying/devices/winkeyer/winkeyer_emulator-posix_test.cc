// The tests' WinKeyer through the byte port on a pty: the open sequence, text echoed as it is keyed,
// a clear, break-in, XOFF, a slow and a silent device, a device that goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keying/devices/byte_port.h"
#include "winkeyer_emulator_test_support.h"
#include "winkeyer_protocol.h"

namespace keyspark::winkeyer {
namespace {

using namespace std::chrono_literals;

/// The host's side: a byte port and what the chip said, sorted by kind.
struct Host {
  explicit Host(const std::string& device) : port(BytePort::open(device)) {}
  void send(const Bytes& b) {
    auto s = port->write(b);
    ASSERT_TRUE(s) << s.error();
  }
  void send(std::string_view text) { send(Bytes(text.begin(), text.end())); }
  /// Reads and sorts the chip's bytes until `done()` or `timeout`; whether `done()` came true.
  bool hear_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::uint8_t buf[64];
      auto r = port->read(buf, 20ms);
      if (!r) {
        failure = r.error();
        return done();
      }
      for (std::size_t i = 0; i < *r; ++i) {
        raw.push_back(buf[i]);
        const ChipByte c = decode_chip_byte(buf[i]);
        if (c.kind == ChipByte::Kind::Echo) echoes.push_back(static_cast<char>(c.value));
        if (c.kind == ChipByte::Kind::Status) statuses.push_back(c.status);
        if (c.kind == ChipByte::Kind::SpeedPot) pots.push_back(c.value);
      }
    }
    return true;
  }
  /// The open sequence: nulls to get in step, echo test, host open and the revision, then the settings.
  void open() {
    send(resync());
    send(echo_test('U'));
    ASSERT_TRUE(hear_until([&] { return raw.size() >= 1; })) << "no answer to the echo test";
    EXPECT_EQ(raw[0], 'U');
    send(host_open());
    ASSERT_TRUE(hear_until([&] { return raw.size() >= 2; })) << "no revision";
    revision = raw[1];
    ModeRegister mode;
    mode.serial_echo = true;
    send(set_mode(mode));
    send(set_speed(25));
    send(set_weighting(50));
    send(set_ptt_lead_tail(50, 100));
    send(set_farnsworth(0));
    send(set_dit_dah_ratio(3.0));
    send(set_key_compensation(0));
    raw.clear();
    echoes.clear();
  }
  bool idle() const { return !statuses.empty() && !statuses.back().busy; }

  Result<BytePort> port;
  Bytes raw;
  std::string echoes;
  std::vector<Status> statuses;
  std::vector<int> pots;
  std::string failure;
  std::uint8_t revision = 0;
};

TEST(WinkeyerEmulator, OpensRecordsEveryCommandAndEchoesTextAsItIsKeyed) {
  WinkeyerEmulator wk;
  Host host(wk.device());
  ASSERT_TRUE(host.port) << host.port.error();
  // A closed chip takes no text.
  host.send("EE");
  ASSERT_NO_FATAL_FAILURE(host.open());
  EXPECT_EQ(host.revision, 31) << "a WK3";
  ASSERT_TRUE(wk.wait_for([&] { return wk.commands().size() == 13; }, 2s));
  const HostItem null{HostItem::Kind::Command, 0x13, {}, {}};
  const std::vector<HostItem> want = {
      null, null, null, null,
      {HostItem::Kind::Command, 0x00, 4, {'U'}}, {HostItem::Kind::Command, 0x00, 2, {}},
      {HostItem::Kind::Command, 0x0E, {}, {0x04}}, {HostItem::Kind::Command, 0x02, {}, {25}},
      {HostItem::Kind::Command, 0x03, {}, {50}}, {HostItem::Kind::Command, 0x04, {}, {5, 10}},
      {HostItem::Kind::Command, 0x0D, {}, {0}}, {HostItem::Kind::Command, 0x17, {}, {50}},
      {HostItem::Kind::Command, 0x11, {}, {0}},
  };
  EXPECT_EQ(wk.commands(), want);
  EXPECT_TRUE(wk.host_is_open());
  EXPECT_EQ(wk.speed(), 25);
  EXPECT_TRUE(wk.mode().serial_echo);
  EXPECT_EQ(wk.sent(), "") << "text sent before host open is not keyed";

  host.send("CQ TEST");
  host.send(merge_letters('A', 'R'));
  ASSERT_TRUE(host.hear_until([&] { return host.echoes.size() == 9 && host.idle(); }))
      << "heard '" << host.echoes << "'";
  EXPECT_EQ(host.echoes, "CQ TESTAR");
  EXPECT_EQ(wk.sent(), "CQ TESTAR");
  EXPECT_TRUE(host.statuses.front().busy) << "busy while it sends";
  EXPECT_FALSE(host.statuses.back().busy) << "and no longer when it is done";

  host.send(host_close());
  EXPECT_TRUE(wk.wait_for([&] { return !wk.host_is_open(); }, 2s));
}

TEST(WinkeyerEmulator, ClearBufferStopsTheTextMidWordAndBufferedSpeedsActInTurn) {
  EmulatorOptions slow_keying;
  slow_keying.time_scale = 0.5;  // 25 WPM: about 0.1 s a letter
  WinkeyerEmulator wk(slow_keying);
  Host host(wk.device());
  ASSERT_TRUE(host.port) << host.port.error();
  ASSERT_NO_FATAL_FAILURE(host.open());
  Bytes text{'E'};
  const Bytes faster = buffered_speed(40);
  text.insert(text.end(), faster.begin(), faster.end());
  for (char c : std::string_view("EPARIS PARIS PARIS")) text.push_back(static_cast<std::uint8_t>(c));
  host.send(text);
  ASSERT_TRUE(host.hear_until([&] { return host.echoes.size() >= 3; }));
  host.send(clear_buffer());
  ASSERT_TRUE(host.hear_until([&] { return host.idle() && wk.buffered() == 0; }));
  EXPECT_LT(host.echoes.size(), 19u) << "the clear cut the text: '" << host.echoes << "'";
  EXPECT_EQ(std::string("EEPARIS PARIS PARIS").substr(0, wk.sent().size()), wk.sent());
  EXPECT_EQ(host.echoes, wk.sent()) << "every keyed letter was echoed, and nothing else";
  const auto speeds = wk.sent_speeds();
  ASSERT_GE(speeds.size(), 2u);
  EXPECT_EQ(speeds[0], 25) << "before the buffered speed change";
  EXPECT_EQ(speeds[1], 40) << "after it";
}

TEST(WinkeyerEmulator, ReportsBreakInXoffAndThePot) {
  EmulatorOptions small;
  small.time_scale = 0.5;
  small.xoff_mark = 4;
  WinkeyerEmulator wk(small);
  Host host(wk.device());
  ASSERT_TRUE(host.port) << host.port.error();
  ASSERT_NO_FATAL_FAILURE(host.open());
  host.send("TEST TEST TEST");
  ASSERT_TRUE(host.hear_until([&] { return !host.statuses.empty() && host.statuses.back().xoff; }))
      << "no XOFF with ten letters over a mark of four";
  wk.paddle(true);
  ASSERT_TRUE(host.hear_until([&] { return host.statuses.back().break_in; }));
  EXPECT_EQ(wk.buffered(), 0u) << "the paddle drops the host's text";
  wk.paddle(false);
  ASSERT_TRUE(host.hear_until([&] { return !host.statuses.back().break_in; }));
  EXPECT_LT(wk.sent().size(), std::string("TEST TEST TEST").size());
  wk.turn_pot(12);
  ASSERT_TRUE(host.hear_until([&] { return !host.pots.empty(); }));
  EXPECT_EQ(host.pots.back(), 12);
}

TEST(WinkeyerEmulator, ASlowDeviceAnswersLateAndASilentOneNever) {
  EmulatorOptions slow;
  slow.answer_delay = 300ms;
  WinkeyerEmulator late(slow);
  Host host(late.device());
  ASSERT_TRUE(host.port) << host.port.error();
  const auto start = std::chrono::steady_clock::now();
  host.send(echo_test(0x5A));
  ASSERT_TRUE(host.hear_until([&] { return !host.raw.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(host.raw, Bytes{0x5A});

  EmulatorOptions none;
  none.silent = true;
  WinkeyerEmulator silent(none);
  Host quiet(silent.device());
  ASSERT_TRUE(quiet.port) << quiet.port.error();
  quiet.send(echo_test(0x5A));
  quiet.send(host_open());
  EXPECT_FALSE(quiet.hear_until([&] { return !quiet.raw.empty(); }, 300ms));
  EXPECT_TRUE(silent.wait_for([&] { return silent.commands().size() == 2; }, 1s)) << "it did read them";
}

TEST(WinkeyerEmulator, ADeviceThatGoesAwayFailsTheHostsRead) {
  WinkeyerEmulator wk;
  Host host(wk.device());
  ASSERT_TRUE(host.port) << host.port.error();
  ASSERT_NO_FATAL_FAILURE(host.open());
  wk.hang_up();
  EXPECT_FALSE(host.hear_until([] { return false; }, 2s));
  EXPECT_FALSE(host.failure.empty()) << "the read failed";
}

}  // namespace
}  // namespace keyspark::winkeyer
