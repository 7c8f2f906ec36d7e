// A macro sent again and again: its rounds on the scheduler's virtual time, and what stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/operating_core.h"
#include "keying/test_doubles.h"
#include "net/udp_listener.h"
#include "net/udp_socket.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using testing::RecordingPort;

struct RepeatView : CoreView {
  std::string appended;
  int cleared = 0;
  std::vector<std::string> toasts;
  void char_started() override {}
  void char_sent() override {}
  void chars_back() override {}
  void status_changed() override {}
  void toast(std::string_view t, bool) override { toasts.emplace_back(t); }
  void logged(std::string_view, std::optional<bool>, const std::optional<std::string>&) override {}
  int device_wpm = 0;
  void device_speed_wpm(int wpm) override { device_wpm = wpm; }
  void text_appended(std::string_view t) override { appended += t; }
  void text_cleared() override { ++cleared; }
};

/// (on, off) times of the keying line, on the transmit thread's virtual clock.
std::vector<std::pair<double, double>> key_downs(RecordingPort& p) {
  std::vector<std::pair<double, double>> out;
  for (const testing::LineChange& c : p.changes_of("RTS")) {
    if (c.level) out.emplace_back(c.t, -1.0);
    if (!c.level && !out.empty() && out.back().second < 0) out.back().second = c.t;
  }
  return out;
}

class RepeatTest : public ::testing::Test {
 protected:
  /// A core keying a recording port, 60 LPM (a dot of 0.1 s), 3 s between rounds. The transmit
  /// thread runs on virtual time unless `real_time`, where it takes as long as the text does.
  void make(std::function<void(SettingsRecord&)> more = {}, bool real_time = false) {
    SettingsRecord s;
    s.set(setting::PORT, "/dev/ttyFAKE0");
    s.set(setting::LPM, 60);
    s.set(setting::AUTO_CQ_INTERVAL_S, 3);
    if (more) more(s);
    CoreOptions o;
    o.open_port = [this](const std::string&, bool, bool) -> PortOpenResult {
      std::lock_guard<std::mutex> g(mu);
      port = std::make_shared<RecordingPort>(clock ? std::function<double()>([c = clock] { return c->now(); })
                                                   : std::function<double()>(testing::steady_now));
      return std::shared_ptr<SerialPort>(port);
    };
    if (real_time) clock.reset();
    o.clock = clock;
    core = std::make_unique<OperatingCore>(sched, (dir.path() / "Keyspark.json").string(), std::move(s), o);
    core->set_view(&view);
    core->start();
    if (!core->settings().get(setting::PORT).empty()) {
      ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
    }
  }
  /// Polls as the window does, with the scheduler's time standing still, until `pred` holds.
  bool poll_until(const std::function<bool()>& pred, double seconds = 20) {
    for (int i = 0; i < seconds * 200; ++i) {
      core->poll();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  /// The rounds' texts in turn (the last one from then on); each call's scheduler time is kept.
  std::function<std::string()> rounds(std::vector<std::string> texts) {
    return [this, texts] {
      asked_at.push_back(sched.now());
      return texts[std::min(asked_at.size(), texts.size()) - 1];
    };
  }
  /// Until the round under way has been keyed and the wait for the next one began.
  bool round_keyed() {
    return poll_until([&] { return core->repeat_in_s().has_value() && !core->output().busy(); });
  }
  std::string state() { return status_texts(core->snapshot("001")).state; }
  std::shared_ptr<RecordingPort> key_port() {
    std::lock_guard<std::mutex> g(mu);
    return port;
  }

  testing::TempDir dir;
  ManualScheduler sched;
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
  std::mutex mu;
  std::shared_ptr<RecordingPort> port;
  RepeatView view;
  std::vector<double> asked_at;
  std::unique_ptr<OperatingCore> core;
};

// Each round goes the interval after the one before it was confirmed keyed, with its text asked
// for anew; the status line counts the seconds down meanwhile.
TEST_F(RepeatTest, RoundsFollowTheIntervalAfterEachIsKeyedWithTheirTextExpandedAfresh) {
  make();
  core->start_repeat(0, rounds({"E", "I", "S"}));
  EXPECT_EQ(core->repeating_macro(), 0);
  EXPECT_EQ(view.appended, "E");
  EXPECT_FALSE(core->repeat_in_s()) << "keying, not waiting";

  std::vector<double> keyed_at;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(round_keyed());
    keyed_at.push_back(sched.now());
    EXPECT_EQ(state(), "Status: CQ again in 3 s");
    sched.advance(999);
    EXPECT_EQ(state(), "Status: CQ again in 3 s");
    sched.advance(1);
    EXPECT_EQ(state(), "Status: CQ again in 2 s");
    sched.advance(1000);
    EXPECT_EQ(state(), "Status: CQ again in 1 s");
    sched.advance(999);
    EXPECT_EQ(asked_at.size(), static_cast<std::size_t>(round)) << "not before the interval";
    sched.advance(1);
    ASSERT_EQ(asked_at.size(), static_cast<std::size_t>(round + 1));
    EXPECT_DOUBLE_EQ(asked_at.back() - keyed_at.back(), 3.0);
    EXPECT_FALSE(core->repeat_in_s());
  }
  EXPECT_EQ(view.appended, "EISS");
  ASSERT_TRUE(round_keyed());
  // One, two, three and three dots: each round keyed the text asked for then.
  EXPECT_EQ(key_downs(*key_port()).size(), 9u);
  EXPECT_EQ(core->repeating_macro(), 0);
  core->stop_repeat();
  EXPECT_FALSE(core->repeating_macro());
  EXPECT_EQ(state(), "Status: Idle");
  sched.advance(10'000);
  EXPECT_EQ(asked_at.size(), 4u);
}

// A speed set while the round waits is the speed of the next round.
TEST_F(RepeatTest, ASpeedChangeBetweenRoundsKeysTheNextRoundAtTheNewSpeed) {
  make();
  core->start_repeat(0, rounds({"E"}));
  ASSERT_TRUE(round_keyed());
  core->set_lpm(120);
  sched.advance(3000);
  ASSERT_TRUE(round_keyed());
  core->set_lpm(30);
  sched.advance(3000);
  ASSERT_TRUE(round_keyed());
  const auto downs = key_downs(*key_port());
  ASSERT_EQ(downs.size(), 3u);
  EXPECT_NEAR(downs[0].second - downs[0].first, 0.1, 1e-6) << "60 LPM";
  EXPECT_NEAR(downs[1].second - downs[1].first, 0.05, 1e-6) << "120 LPM";
  EXPECT_NEAR(downs[2].second - downs[2].first, 0.2, 1e-6) << "30 LPM";
}

/// A logger on this PC: cwdaemon requests over real UDP to the core's network keyer.
struct Logger {
  Logger() {
    UdpListener probe;
    EXPECT_TRUE(probe.open("127.0.0.1", 0).ok());
    port = probe.port();
  }
  void send(std::string_view datagram) {
    UdpSocket s;
    ASSERT_TRUE(s.open(0.002).ok());
    EXPECT_TRUE(s.send_to("127.0.0.1", port, datagram).ok());
  }
  int port = 0;
};

// Whatever stops the repeat, while a round waits or while one is keyed: no further round goes,
// and the countdown goes from the status line.
TEST_F(RepeatTest, EscClearAnEditAnotherMacroALoggersTextAndTheTransmitLimitStopIt) {
  Logger logger;
  struct Case {
    const char* name;
    std::function<void(OperatingCore&)> stop;
    /// Stopped while the first round is keyed, not while the next one waits.
    bool while_keyed = false;
  };
  const Case cases[] = {
      {"Esc", [](OperatingCore& c) { EXPECT_EQ(c.hold(), OperatingCore::HoldOutcome::nothing); }},
      {"Esc while keyed", [](OperatingCore& c) { EXPECT_EQ(c.hold(), OperatingCore::HoldOutcome::held); }, true},
      {"Clear", [](OperatingCore& c) { c.clear(); }},
      {"Clear while keyed", [](OperatingCore& c) { c.clear(); }, true},
      {"typing", [](OperatingCore& c) { c.operator_edited(); }},
      {"typing while keyed", [](OperatingCore& c) { c.operator_edited(); }, true},
      {"a logger's text",
       [&](OperatingCore& c) {
         logger.send("cq test");
         const std::size_t before = view.appended.size();
         ASSERT_TRUE(poll_until([&] { return view.appended.size() > before; }));
         EXPECT_EQ(view.appended.substr(before), "CQ TEST");
         (void)c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view = {};
    asked_at.clear();
    clock = std::make_shared<testing::VirtualClock>();
    // A round stopped while it is keyed takes its real time: about a second at 400 LPM.
    make(
        [&](SettingsRecord& s) {
          s.set(setting::CWDAEMON_ENABLED, true);
          s.set(setting::CWDAEMON_PORT, logger.port);
          if (c.while_keyed) s.set(setting::LPM, 400);
        },
        c.while_keyed);
    core->start_repeat(4, rounds({c.while_keyed ? "TEST TEST" : "E"}));
    if (c.while_keyed) {
      ASSERT_TRUE(poll_until([&] { return core->queue().sent() > 0; }));
      EXPECT_FALSE(core->repeat_in_s());
    } else {
      ASSERT_TRUE(round_keyed());
    }
    c.stop(*core);
    EXPECT_FALSE(core->repeating_macro());
    EXPECT_FALSE(core->repeat_in_s());
    EXPECT_EQ(state().find("CQ again"), std::string::npos) << state();
    core->resume();
    poll_until([&] { return !core->output().busy() && core->queue().pending() == 0; });
    sched.advance(10'000);
    core->poll();
    EXPECT_EQ(asked_at.size(), 1u) << "no second round";
    EXPECT_FALSE(core->repeating_macro());
    core.reset();
  }

  // A logger's change of speed is no text of its own: the repeat goes on.
  view = {};
  make([&](SettingsRecord& s) {
    s.set(setting::CWDAEMON_ENABLED, true);
    s.set(setting::CWDAEMON_PORT, logger.port);
  });
  asked_at.clear();
  core->start_repeat(0, rounds({"E"}));
  ASSERT_TRUE(round_keyed());
  logger.send("\x1b" "225");
  ASSERT_TRUE(poll_until([&] { return view.device_wpm == 25; }));
  EXPECT_EQ(core->repeating_macro(), 0);
  sched.advance(3000);
  EXPECT_EQ(asked_at.size(), 2u);

  // Another macro repeated: the first one's text is never asked for again.
  std::vector<double> other;
  core->start_repeat(6, [&] {
    other.push_back(sched.now());
    return std::string("T");
  });
  EXPECT_EQ(core->repeating_macro(), 6);
  ASSERT_TRUE(round_keyed());
  sched.advance(3000);
  EXPECT_EQ(asked_at.size(), 2u);
  EXPECT_EQ(other.size(), 2u);
}

// The transmit time limit counts each round on its own; a round that reaches it holds the keyer
// and ends the repeat.
TEST_F(RepeatTest, TheTransmitLimitAppliesToEachRoundAndEndsTheRepeat) {
  make([](SettingsRecord& s) { s.set(setting::MAX_TX_S, 1); });
  // Each round 0.5 s of keying: three rounds together would be over the limit.
  core->start_repeat(0, rounds({"EE", "EE", "EE", std::string(20, 'T')}));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(round_keyed());
    EXPECT_FALSE(core->queue().held());
    sched.advance(3000);
  }
  ASSERT_EQ(asked_at.size(), 4u);
  ASSERT_TRUE(poll_until([&] { return core->queue().held(); }));
  ASSERT_TRUE(poll_until([&] { return !core->repeating_macro(); }));
  ASSERT_EQ(view.toasts.size(), 1u);
  EXPECT_EQ(view.toasts[0].rfind("Transmit time limit (1 s) reached - Hold.", 0), 0u) << view.toasts[0];
  sched.advance(10'000);
  core->poll();
  EXPECT_EQ(asked_at.size(), 4u);
  const std::size_t downs = key_downs(*key_port()).size();
  EXPECT_GT(downs, 6u);
  EXPECT_LT(downs, 6u + 20u) << "the last round was cut at the limit";
}

// Nothing to send, nothing repeats; a Hold ends with the first round, as with any macro.
TEST_F(RepeatTest, AnEmptyMacroDoesNotRepeatAndARepeatEndsAHold) {
  // No port: the text waits, and a Hold of it stays.
  make([](SettingsRecord& s) { s.set(setting::PORT, ""); });
  core->start_repeat(0, rounds({""}));
  EXPECT_FALSE(core->repeating_macro());
  EXPECT_EQ(view.appended, "");

  core->keyer().append(U"TEST");
  ASSERT_EQ(core->hold(), OperatingCore::HoldOutcome::held);
  ASSERT_TRUE(core->queue().held());
  core->start_repeat(2, rounds({"E"}));
  EXPECT_FALSE(core->queue().held());
  EXPECT_EQ(core->repeating_macro(), 2);
}

}  // namespace
}  // namespace keyspark
