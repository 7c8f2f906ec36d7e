// The transmit thread's reaction to hold, clear, stop and failures on the real clock. These tests
// assert order and cause (the key is up before hold() returns, nothing is keyed after it); how fast
// the keyer reacts is measured by the benchmark, not here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keyer.h"
#include "test_doubles.h"

namespace keyspark {
namespace {

using testing::GatedPort;
using testing::RecordingPort;
using testing::steady_now;

template <class Pred>
bool wait_for(Pred pred, double timeout = 5.0) {
  const double end = steady_now() + timeout;
  while (!pred()) {
    if (steady_now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool line_is(RecordingPort& p, const char* line, bool level) {
  const auto c = p.changes_of(line);
  return !c.empty() && c.back().level == level;
}

class KeyerRealTime : public ::testing::Test {
 protected:
  void SetUp() override {
    keyer.set_speed(25);  // a dash lasts 0.72 s
    keyer.set_timing(50, 300, 300);
    keyer.set_port(port, Line::rts, false, port, Line::dtr, false, true);
    keyer.start();
  }
  /// Next event, failing the test if none comes within `timeout`.
  Event next(double timeout = 5.0) {
    auto e = events.get(timeout);
    if (!e) {
      ADD_FAILURE() << "no event";
      return ev::State{};
    }
    return *e;
  }
  std::string next_kind(double timeout = 5.0) { return event_kind(next(timeout)); }
  /// Appends `text` and returns 100 ms into its first key-down (on `line`), the time of a command.
  void append_and_wait_into(const std::u32string& text, const char* line = "RTS") {
    keyer.append(text);
    ASSERT_TRUE(wait_for([&] { return line_is(*port, line, true); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EventQueue events;
  Keyer keyer{events};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
};

TEST_F(KeyerRealTime, HoldDuringADashPutsTheCharacterBackAndResumeSendsItWhole) {
  ASSERT_NO_FATAL_FAILURE(append_and_wait_into(U"TE"));
  const double t_hold = steady_now();
  keyer.hold();
  const double t_returned = steady_now();
  // Every switch after hold() returned is a release.
  for (const auto& c : port->changes()) {
    if (c.t > t_returned) {
      EXPECT_FALSE(c.level) << c.line;
    }
  }
  // hold() itself puts key and PTT up, before it returns.
  for (const char* line : {"RTS", "DTR"}) {
    bool released = false;
    for (const auto& c : port->changes_of(line)) {
      if (c.t >= t_hold && c.t <= t_returned && !c.level) released = true;
    }
    EXPECT_TRUE(released) << line;
  }

  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  const Event back = next();
  ASSERT_TRUE(std::holds_alternative<ev::Back>(back));
  EXPECT_EQ(std::get<ev::Back>(back).cg, 0u);
  const KeyerBuffer b = keyer.buffer();
  EXPECT_EQ(b.text, U"TE");
  EXPECT_EQ(b.taken, 0u);
  const std::size_t n = port->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(port->count(), n) << "nothing switches while held";

  keyer.resume();
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  EXPECT_EQ(next_kind(), "sent") << "T is keyed whole, not interrupted";
  // A new transmission: PTT on again before T's one key-down, and T's one key-up before "sent".
  const auto changes = port->changes();
  std::vector<std::string> after_resume;
  for (std::size_t i = n; i < changes.size(); ++i)
    after_resume.push_back(changes[i].line + (changes[i].level ? " on" : " off"));
  ASSERT_GE(after_resume.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(after_resume.begin(), after_resume.begin() + 3),
            (std::vector<std::string>{"DTR on", "RTS on", "RTS off"}));
  keyer.clear();
}

TEST_F(KeyerRealTime, ClearDuringADashDropsTheText) {
  ASSERT_NO_FATAL_FAILURE(append_and_wait_into(U"TTT"));
  keyer.clear();
  EXPECT_TRUE(line_is(*port, "RTS", false));
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  const Event back = next();
  ASSERT_TRUE(std::holds_alternative<ev::Back>(back));
  EXPECT_EQ(std::get<ev::Back>(back).cg, 0u) << "the old clear generation";
  EXPECT_EQ(keyer.clear_gen(), 1u);
  const KeyerBuffer b = keyer.buffer();
  EXPECT_TRUE(b.text.empty());
  EXPECT_EQ(b.taken, 0u);
  keyer.set_speed(400);
  keyer.append(U"E");
  EXPECT_EQ(next_kind(), "state");
  const Event start = next();
  ASSERT_TRUE(std::holds_alternative<ev::Start>(start));
  EXPECT_EQ(std::get<ev::Start>(start).cg, 1u);
  EXPECT_EQ(next_kind(), "sent");
}

TEST_F(KeyerRealTime, HoldDuringThePttLeadKeysNothing) {
  keyer.set_timing(1000, 300, 300);
  ASSERT_NO_FATAL_FAILURE(append_and_wait_into(U"E", "DTR"));  // the lead lasts 1 s
  keyer.hold();
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "back");
  for (const auto& c : port->changes_of("RTS")) EXPECT_FALSE(c.level);
  EXPECT_TRUE(line_is(*port, "DTR", false));
  EXPECT_EQ(keyer.pending(), 1u);
}

TEST_F(KeyerRealTime, StopDuringAWordGapEndsTheThreadAtOnce) {
  keyer.append(U"E E");
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  EXPECT_EQ(next_kind(), "sent");
  EXPECT_EQ(next_kind(), "sent");  // the space: its 1.68 s gap has begun
  keyer.stop();
  // The word gap has over 1.6 s to run: a thread that waited it out would still be there.
  EXPECT_TRUE(keyer.join(1.0)) << "stop() ends the wait of the word gap";
  EXPECT_TRUE(line_is(*port, "RTS", false));
  EXPECT_TRUE(line_is(*port, "DTR", false));
  EXPECT_FALSE(keyer.busy());
}

// Once hold() has returned, no key-down of the interrupted text may follow, however the two threads
// interleave.
TEST_F(KeyerRealTime, NoKeyDownAfterHoldReturns) {
  keyer.set_speed(400);
  keyer.set_timing(0, 0, 300);
  const unsigned seed = 20261215;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 15000);
  std::vector<std::pair<std::size_t, std::size_t>> held_windows;
  for (int i = 0; i < 60; ++i) {
    keyer.append(U"EEEEETTTTT");
    keyer.resume();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    keyer.hold();
    const std::size_t from = port->count();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng) / 5));
    held_windows.emplace_back(from, port->count());
  }
  keyer.clear();
  const auto changes = port->changes();
  for (auto [from, to] : held_windows) {
    for (std::size_t i = from; i < to; ++i) EXPECT_FALSE(changes[i].level) << "change " << i << " on " << changes[i].line;
  }
}

// A hold, clear or port change comes in while a switch of the transmit thread is inside a slow
// driver call. The command waits that call out and releases after it: when it returns, key and PTT
// are up, and nothing switches them on again.
TEST(KeyerSlowDriver, CommandsReleaseAfterTheSwitchInFlight) {
  struct Command {
    const char* name;
    std::function<void(Keyer&)> run;
    std::function<bool(Keyer&)> begun;
  };
  const Command commands[] = {
      {"hold", [](Keyer& k) { k.hold(); }, [](Keyer& k) { return k.held(); }},
      {"clear", [](Keyer& k) { k.clear(); }, [](Keyer& k) { return k.clear_gen() == 1; }},
      {"set_port",
       [](Keyer& k) {
         auto null = std::make_shared<NullPort>();
         k.set_port(null, Line::rts, false, null, Line::dtr, false, true);
       },
       [](Keyer& k) { return !k.ready(); }},
  };
  struct InFlight {
    const char* name;
    bool ptt;
    const char* line;
  };
  const InFlight switches[] = {{"key-down", false, "RTS"}, {"PTT on", true, "DTR"}};
  for (const auto& sw : switches) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(command.name) + " during the " + sw.name);
      EventQueue events;
      Keyer keyer(events);
      auto port = std::make_shared<GatedPort>();
      keyer.set_speed(25);
      keyer.set_timing(50, 300, 300);
      keyer.set_port(port, Line::rts, false, sw.ptt ? port : nullptr, Line::dtr, false, sw.ptt);
      keyer.start();
      port->arm();
      keyer.append(U"T");
      std::thread ui;
      struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
      } cleanup{[&] {
        port->release(false);
        if (ui.joinable()) ui.join();
      }};
      ASSERT_TRUE(port->wait_blocked()) << "the switch is inside the driver";

      std::atomic<bool> returned{false};
      std::vector<testing::LineChange> at_return;
      ui = std::thread([&] {
        command.run(keyer);
        at_return = port->changes();
        returned = true;
      });
      ASSERT_TRUE(wait_for([&] { return command.begun(keyer); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the command reach the lines
      EXPECT_FALSE(returned) << "returned while a switch was still in the driver";
      port->release(false);
      ui.join();

      // The switch in flight landed before the command returned, and the release after it.
      bool landed = false;
      for (const auto& c : at_return) landed = landed || (c.line == sw.line && c.level);
      EXPECT_TRUE(landed);
      for (const char* line : {"RTS", "DTR"}) {
        bool level = false;
        for (const auto& c : at_return)
          if (c.line == line) level = c.level;
        EXPECT_FALSE(level) << line << " is on after the command returned";
      }
      keyer.stop();
      ASSERT_TRUE(keyer.join(5.0));
      const auto all = port->changes();
      for (std::size_t i = at_return.size(); i < all.size(); ++i) EXPECT_FALSE(all[i].level) << all[i].line;
      EXPECT_FALSE(keyer.ptt_on());
    }
  }
}

// A switch fails while set_port is putting new ports in place: only the port that failed is dropped.
// The rig stops the transmit thread inside the failing switch, and then again once it has released
// the lines but not yet looked at the ports, while set_port puts the new ports in place.
TEST(KeyerPortFailure, PortsInstalledMeanwhileSurviveTheFailure) {
  EventQueue events;
  auto gated_tx = std::make_unique<testing::GatedTxEvent>();
  testing::GatedTxEvent* tx = gated_tx.get();
  Keyer keyer(events, nullptr, std::move(gated_tx));
  auto old_port = std::make_shared<GatedPort>();
  auto new_port = std::make_shared<RecordingPort>();
  keyer.set_speed(400);
  keyer.set_timing(0, 0, 300);
  keyer.set_port(old_port, Line::rts, false, nullptr, Line::dtr, false, false);
  keyer.start();
  old_port->arm();
  keyer.append(U"T");
  std::thread ui;
  // Whatever fails below, everything is let go and joined before the keyer goes.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    old_port->release(true);
    tx->release();
    if (ui.joinable()) ui.join();
  }};
  ASSERT_TRUE(old_port->wait_blocked()) << "T's key-down is inside the old port's driver";
  tx->arm(false, old_port->blocked_thread());

  ui = std::thread([&] { keyer.set_port(new_port, Line::rts, false, new_port, Line::dtr, false, true); });
  ASSERT_TRUE(wait_for([&] { return !keyer.ready(); })) << "set_port has begun";
  old_port->release(true);  // unplugged: the key-down fails
  ASSERT_TRUE(tx->wait_blocked()) << "the transmit thread has released the lines";
  ASSERT_TRUE(wait_for([&] { return keyer.has_ptt_port(); })) << "the new ports are in place";
  tx->release();
  ui.join();

  std::vector<std::string> got;
  for (;;) {
    auto e = events.get(5.0);
    ASSERT_TRUE(e) << "T was not sent on the new port";
    got.push_back(event_kind(*e));
    if (std::holds_alternative<ev::Sent>(*e) || std::holds_alternative<ev::Error>(*e)) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"state", "start", "back", "state", "start", "sent"}));
  EXPECT_TRUE(keyer.has_port());
  EXPECT_TRUE(keyer.has_ptt_port());
  EXPECT_TRUE(line_is(*new_port, "RTS", false));
  EXPECT_EQ(new_port->changes_of("RTS").size(), 2u) << "T's one dash, down and up";
  keyer.stop();
  EXPECT_TRUE(keyer.join(5.0));
}

// The other order: the failing thread drops its ports before set_port puts new ones in place. The
// error then names a port generation that is already gone, so the window can tell that the ports
// it has just installed are not concerned.
TEST(KeyerPortFailure, AnErrorNamesThePortsItDropped) {
  EventQueue events;
  Keyer keyer(events);
  auto old_port = std::make_shared<GatedPort>();
  auto new_port = std::make_shared<RecordingPort>();
  keyer.set_speed(400);
  keyer.set_timing(0, 0, 300);
  keyer.set_port(old_port, Line::rts, false, nullptr, Line::dtr, false, false);
  keyer.start();
  old_port->arm();
  keyer.append(U"T");
  ASSERT_TRUE(old_port->wait_blocked());
  old_port->release(true);
  Event e = ev::State{};
  for (int i = 0; i < 4 && !std::holds_alternative<ev::Error>(e); ++i) {
    auto got = events.get(5.0);
    ASSERT_TRUE(got);
    e = *got;
  }
  ASSERT_TRUE(std::holds_alternative<ev::Error>(e));
  const auto failed_gen = std::get<ev::Error>(e).port_gen;
  ASSERT_TRUE(failed_gen.has_value());
  EXPECT_EQ(*failed_gen, keyer.port_generation());
  keyer.set_port(new_port, Line::rts, false, nullptr, Line::dtr, false, false);
  EXPECT_NE(*failed_gen, keyer.port_generation());
  keyer.stop();
  EXPECT_TRUE(keyer.join(5.0));
}

/// A clock whose idle wait fails every time, the way a broken primitive would; counts the tries.
class FailingIdleClock : public KeyerClock {
 public:
  std::atomic<int> idle_calls{0};
  double now() override { return steady_now(); }
  void pause(ThreadEvent& abort, double rem) override { abort.wait(std::min(rem, 0.001)); }
  void idle_wait(ThreadEvent&, double) override {
    ++idle_calls;
    throw std::runtime_error("wait failed");
  }
};

// A failure that repeats is reported once and not tried again until the next operation: no busy
// loop at raised priority, no key left down, no character lost.
TEST(KeyerUnexpectedFailure, RepeatsAreReportedOnceAndWaitForTheNextOperation) {
  EventQueue events;
  auto clock = std::make_shared<FailingIdleClock>();
  Keyer keyer(events, clock);
  auto port = std::make_shared<RecordingPort>();
  keyer.set_speed(400);
  keyer.set_timing(0, 0, 300);
  keyer.set_port(port, Line::rts, false, nullptr, Line::dtr, false, false);
  keyer.start();
  auto e = events.get(5.0);
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<ev::Error>(*e));
  EXPECT_EQ(std::get<ev::Error>(*e).text, "wait failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clock->idle_calls.load(), 1) << "the thread kept retrying without an operation";
  EXPECT_EQ(events.size(), 0u) << "reported once";

  // The next operation is tried: the text is keyed whole, then the idle wait fails again.
  const int before = clock->idle_calls;
  keyer.append(U"E");
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto ev = events.get(5.0);
    ASSERT_TRUE(ev);
    got.push_back(event_kind(*ev));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"state", "start", "sent"}));
  EXPECT_TRUE(line_is(*port, "RTS", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clock->idle_calls.load() - before, 1);
  keyer.stop();
  EXPECT_TRUE(keyer.join(5.0));
  EXPECT_EQ(keyer.pending(), 0u);
}

/// A clock whose waits start failing after a number of them, in the middle of a character.
class FailingPauseClock : public KeyerClock {
 public:
  explicit FailingPauseClock(int ok_pauses) : ok_left_(ok_pauses) {}
  std::atomic<int> failed_pauses{0};
  double now() override { return steady_now(); }
  void pause(ThreadEvent& abort, double rem) override {
    if (ok_left_-- <= 0) {
      ++failed_pauses;
      throw std::runtime_error("wait failed");
    }
    abort.wait(std::min(rem, 0.001));
  }
  void idle_wait(ThreadEvent& wake, double timeout) override { wake.wait(timeout); }

 private:
  std::atomic<int> ok_left_;
};

TEST(KeyerUnexpectedFailure, ACharacterInterruptedByTheFailureIsNotLostAndTheKeyGoesUp) {
  EventQueue events;
  auto clock = std::make_shared<FailingPauseClock>(3);  // fails in C's first dash
  Keyer keyer(events, clock);
  auto port = std::make_shared<RecordingPort>();
  keyer.set_speed(25);
  keyer.set_timing(0, 0, 300);
  keyer.set_port(port, Line::rts, false, port, Line::dtr, false, true);
  keyer.start();
  keyer.append(U"CQ");
  std::vector<std::string> got;
  while (got.size() < 4) {
    auto e = events.get(5.0);
    ASSERT_TRUE(e);
    got.push_back(event_kind(*e));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"state", "start", "back", "error"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clock->failed_pauses.load(), 1) << "the thread kept retrying without an operation";
  const KeyerBuffer b = keyer.buffer();
  EXPECT_EQ(b.text, U"CQ");
  EXPECT_EQ(b.taken, 0u);
  EXPECT_TRUE(line_is(*port, "RTS", false));
  EXPECT_TRUE(line_is(*port, "DTR", false));
  EXPECT_FALSE(keyer.ptt_on());
  keyer.stop();
  EXPECT_TRUE(keyer.join(5.0));
}

}  // namespace
}  // namespace keyspark
