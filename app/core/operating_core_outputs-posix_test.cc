// The core with a device output: a WinKeyer of the tests' own on a pty, through the real output and
// its I/O thread, switched to and from the serial lines while text waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/operating_core.h"
#include "keying/devices/winkeyer/winkeyer_emulator_test_support.h"
#include "keying/test_doubles.h"
#include "settings/test_support.h"
#ifdef KEYSPARK_HAVE_HAMLIB
#include "keying/devices/hamlib/rigctld_test_support.h"
#endif

namespace keyspark {
namespace {

namespace fs = std::filesystem;
using winkeyer::EmulatorOptions;
using winkeyer::WinkeyerEmulator;

/// Polls as the window does until `pred` holds: real threads, so real time passes.
bool poll_core_until(OperatingCore& core, const std::function<bool()>& pred, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    core.poll();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct CountingView : CoreView {
  int started = 0, sent = 0, back = 0;
  std::vector<std::string> toasts;
  void char_started() override { ++started; }
  void char_sent() override { ++sent; }
  void chars_back() override { ++back; }
  void device_speed_wpm(int) override {}
  void status_changed() override {}
  void toast(std::string_view t, bool) override { toasts.emplace_back(t); }
  void logged(std::string_view, std::optional<bool>, const std::optional<std::string>&) override {}
};

class CoreOutputTest : public ::testing::Test {
 protected:
  void make(SettingsRecord s) {
    CoreOptions o;
    // The lines never reach a real port here: simulation only.
    o.open_port = [](const std::string&, bool, bool) -> PortOpenResult { return Failure{"no such device"}; };
    core = std::make_unique<OperatingCore>(sched, (dir.path() / "Keyspark.json").string(), std::move(s), o);
    core->set_view(&view);
  }
  bool poll_until(const std::function<bool()>& pred, double seconds = 20) {
    return poll_core_until(*core, pred, seconds);
  }
  static SettingsRecord winkeyer_settings(const std::string& device) {
    SettingsRecord s;
    s.set(setting::OUTPUT, std::string("winkeyer"));
    s.set(setting::WINKEYER_PORT, device);
    s.set(setting::LPM, 100);
    return s;
  }

  testing::TempDir dir;
  ManualScheduler sched;
  CountingView view;
  std::unique_ptr<OperatingCore> core;
};

TEST_F(CoreOutputTest, AWinKeyerKeysTheTextAndSwitchingToTheLinesMidTextKeepsEveryCharacterOnce) {
  EmulatorOptions slow;
  slow.time_scale = 0.3;  // slow enough that the switch falls in the middle of the text
  WinkeyerEmulator chip(slow);
  make(winkeyer_settings(chip.device()));
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->output().ready(); })) << "the chip answered the open";
  EXPECT_EQ(core->output().label(), "WK3 " + chip.device());
  EXPECT_FALSE(core->ports().keying_open()) << "the lines' ports stay closed";
  const StatusTexts shown = status_texts(core->snapshot(""));
  EXPECT_NE(shown.port.find("WK3 " + chip.device()), std::string::npos) << shown.port;

  const std::u32string text = U"CQ CQ DE TEST TEST K";
  core->queue().append(text);
  ASSERT_TRUE(poll_until([&] { return view.sent >= 3; }));
  EXPECT_EQ(chip.sent().substr(0, 3), "CQ ");

  // To the lines (simulation) while the chip holds characters not yet echoed.
  core->change_settings([](SettingsRecord& r) {
    r.set(setting::OUTPUT, std::string("lines"));
    r.set(setting::PORT, std::string(SIM_PORT));
  });
  core->apply_ports(true);
  EXPECT_EQ(core->output().label(), "") << "the lines key now";
  ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 0 && !core->output().busy(); }));
  ASSERT_TRUE(poll_until([&] { return view.sent == static_cast<int>(text.size()); }, 5))
      << "sent " << view.sent << " of " << text.size();
  EXPECT_GT(view.back, 0) << "the chip's unechoed characters went back";
  EXPECT_LT(chip.sent().size(), text.size()) << "the chip keyed only the start: " << chip.sent();
  EXPECT_FALSE(core->queue().held()) << "the switch lifted the hold it made";
}

TEST_F(CoreOutputTest, AWinKeyerThatGoesAwayIsToldTheTextKeptAndItKeysAgainOnceBack) {
  EmulatorOptions slow;
  slow.time_scale = 0.3;
  auto first = std::make_unique<WinkeyerEmulator>(slow);
  const fs::path link = dir.path() / "winkeyer";
  fs::create_symlink(first->device(), link);
  make(winkeyer_settings(link.string()));
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->output().ready(); }));
  core->queue().append(U"PARIS PARIS PARIS");
  ASSERT_TRUE(poll_until([&] { return view.sent >= 1; }));
  first->hang_up();
  ASSERT_TRUE(poll_until([&] { return !view.toasts.empty(); }));
  EXPECT_NE(view.toasts.back().find("WinKeyer"), std::string::npos) << view.toasts.back();
  EXPECT_NE(view.toasts.back().find("Transmission stopped, text kept."), std::string::npos);
  EXPECT_FALSE(core->output().ready());
  EXPECT_GT(core->queue().pending(), 0u) << "the text is kept";
  const StatusTexts lost = status_texts(core->snapshot(""));
  EXPECT_NE(lost.state.find("WinKeyer"), std::string::npos) << lost.state;
  const int sent_before = view.sent;

  // Plugged in again, the same link to a new device: the output reopens it by itself.
  WinkeyerEmulator second;
  fs::remove(link);
  fs::create_symlink(second.device(), link);
  ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 0 && view.sent == 17; }, 30))
      << "sent " << view.sent;
  EXPECT_EQ(first->sent().size() + second.sent().size(), 17u - static_cast<std::size_t>(0))
      << first->sent() << " | " << second.sent();
  EXPECT_GE(view.sent, sent_before);
  EXPECT_TRUE(core->snapshot("").error.empty()) << "the failure is behind it";
}

#ifdef KEYSPARK_HAVE_HAMLIB
// A radio whose CAT cannot key from text: the lines key the CW, and its CAT switches PTT around it.
class CoreCatPttTest : public RigctldTest {};

TEST_F(CoreCatPttTest, TheLinesKeyTheCwAndTheRadiosCatSwitchesPtt) {
  ManualScheduler sched;
  CountingView view;
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingPort> key;
  CoreOptions o;
  o.open_port = [&key](const std::string&, bool, bool) -> PortOpenResult {
    key = std::make_shared<testing::RecordingPort>();
    return std::shared_ptr<SerialPort>(key);
  };
  o.keys_text = [](const OutputSetup&) { return false; };
  SettingsRecord s;
  s.set(setting::OUTPUT, std::string("hamlib"));
  s.set(setting::HAMLIB_MODEL, 2);
  s.set(setting::HAMLIB_DEVICE, rigctld_->address());
  s.set(setting::PORT, std::string("/dev/ttyFAKE0"));
  s.set(setting::LPM, 400);
  s.set(setting::PTT_LEAD_MS, 20);
  s.set(setting::PTT_TAIL_MS, 20);
  OperatingCore core(sched, (dir.path() / "Keyspark.json").string(), std::move(s), o);
  core.set_view(&view);
  core.start();
  auto poll_until = [&](const std::function<bool()>& pred) { return poll_core_until(core, pred); };
  ASSERT_TRUE(poll_until([&] { return core.ports().keying_open() && core.ports().ptt_open(); }))
      << core.ports().error();
  EXPECT_EQ(core.output().label(), "") << "the lines key";
  const StatusTexts shown = status_texts(core.snapshot(""));
  EXPECT_EQ(shown.port, "Key /dev/ttyFAKE0 RTS   PTT CAT NET rigctl " + rigctld_->address());

  core.queue().append(U"EE");
  ASSERT_TRUE(poll_until([&] { return view.sent == 2 && !core.output().busy(); }));
  const auto rts = key->changes_of("RTS");
  EXPECT_EQ(std::count_if(rts.begin(), rts.end(), [](const testing::LineChange& c) { return c.level; }), 2)
      << "two dots on the line";
  EXPECT_TRUE(rigctld_->log_shows("set_ptt ptt=1"));
  EXPECT_TRUE(rigctld_->log_shows("set_ptt ptt=0"));
  const std::string log = rigctld_->log();
  // Off first, as every PTT port is put to rest when it opens; on for the text; off after its tail.
  EXPECT_LT(log.find("set_ptt ptt=0"), log.find("set_ptt ptt=1"));
  EXPECT_LT(log.rfind("set_ptt ptt=1"), log.rfind("set_ptt ptt=0")) << "PTT off at the end";
  EXPECT_EQ(log.find("send_morse"), std::string::npos) << "no CW by CAT";
  EXPECT_TRUE(core.shutdown().ok());
}
// The Test button with the radio's own keyer: it cannot hold a carrier down from CAT. The operator
// is told; PTT goes off again; nothing stays on the status line, and text still goes.
TEST_F(CoreCatPttTest, ATestKeyTheRadioCannotDoIsToldAndLeavesNoErrorBehind) {
  ManualScheduler sched;
  CountingView view;
  testing::TempDir dir;
  SettingsRecord s;
  s.set(setting::OUTPUT, std::string("hamlib"));
  s.set(setting::HAMLIB_MODEL, 2);
  s.set(setting::HAMLIB_DEVICE, rigctld_->address());
  OperatingCore core(sched, (dir.path() / "Keyspark.json").string(), std::move(s));
  core.set_view(&view);
  core.start();
  auto poll_until = [&](const std::function<bool()>& pred) { return poll_core_until(core, pred); };
  ASSERT_TRUE(poll_until([&] { return core.output().ready(); }));
  EXPECT_TRUE(core.test_key(2000).ok());
  ASSERT_FALSE(view.toasts.empty());
  EXPECT_EQ(view.toasts.back(), "This radio's CAT keyer cannot key down by hand");
  EXPECT_TRUE(core.snapshot("").error.empty()) << core.snapshot("").error;
  EXPECT_FALSE(core.output().test_active());
  EXPECT_TRUE(rigctld_->log_shows("set_ptt ptt=0")) << "PTT off again";
  EXPECT_TRUE(core.output().ready());
  EXPECT_TRUE(core.shutdown().ok());
}
#endif

}  // namespace
}  // namespace keyspark
