#include "core/operating_core.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/test_groups.h"
#include "keying/test_doubles.h"
#include "net/udp_listener.h"
#include "settings/test_support.h"
#include "net/udp_socket.h"

namespace keyspark {
namespace {

namespace fs = std::filesystem;
using testing::RecordingPort;

// Reads in binary so that the result can be compared byte for byte with `file_text()`. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// What the core tells its view, as a test sees it.
struct SeenView : CoreView {
  int started = 0, sent = 0, back = 0, status = 0, device_wpm = 0, cleared = 0;
  std::vector<std::string> toasts;
  std::string appended;
  void char_started() override { ++started; }
  void char_sent() override { ++sent; }
  void chars_back() override { ++back; }
  void device_speed_wpm(int wpm) override { device_wpm = wpm; }
  void text_appended(std::string_view t) override { appended += t; }
  void text_cleared() override { ++cleared; }
  void status_changed() override { ++status; }
  void toast(std::string_view t, bool) override { toasts.emplace_back(t); }
  void logged(std::string_view, std::optional<bool>, const std::optional<std::string>&) override {}
};

class CoreTest : public ::testing::Test {
 protected:
  void make(SettingsRecord s = {}) {
    CoreOptions o;
    o.open_port = [this](const std::string& name, bool, bool) -> PortOpenResult {
      std::lock_guard<std::mutex> g(opened_mu);
      if (name.find("MISSING") != std::string::npos || unplugged.count(name)) return Failure{"no such device"};
      if (in_use.count(name)) {
        return PortOpenResult(Failure{port_in_use_text(name)}, std::make_error_code(std::errc::device_or_resource_busy));
      }
      if (denied.count(name)) {
        return PortOpenResult(Failure{"Permission denied"}, std::make_error_code(std::errc::permission_denied));
      }
      port = std::make_shared<RecordingPort>(port_clock);
      opened[name].push_back(port);
      return std::shared_ptr<SerialPort>(port);
    };
    o.wake = [this] { woken.fetch_add(1); };
    o.clock = keyer_clock;
    core = std::make_unique<OperatingCore>(sched, path.string(), std::move(s), o);
    core->set_view(&view);
  }
  /// Polls as the window does until `pred` holds: real threads, so real time passes.
  bool poll_until(const std::function<bool()>& pred, double seconds = 10) {
    for (int i = 0; i < seconds * 200; ++i) {
      core->poll();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  /// The port opened last under `name`, or none.
  std::shared_ptr<RecordingPort> latest(const std::string& name) {
    std::lock_guard<std::mutex> g(opened_mu);
    // The lookup adds an empty list for an unknown name, which then gives null. The lock is needed
    // even for reading, as the worker may be appending.
    return opened[name].empty() ? nullptr : opened[name].back();
  }
  // Affects later openings only. A port that is already open goes on working until the test calls
  // `unplug()` or `fail_after()` on it.
  void set_unplugged(const std::string& name, bool out) {
    std::lock_guard<std::mutex> g(opened_mu);
    if (out) {
      unplugged.insert(name);
    } else {
      unplugged.erase(name);
    }
  }

  testing::TempDir dir;
  fs::path path = dir.path() / "Keyspark.json";
  ManualScheduler sched;
  /// The time the ports record their switches with.
  std::function<double()> port_clock = testing::steady_now;
  /// The transmit thread's clock; none: the real one.
  std::shared_ptr<KeyerClock> keyer_clock;
  SeenView view;
  std::atomic<int> woken{0};
  std::shared_ptr<RecordingPort> port;
  std::mutex opened_mu;  // the ports are opened on the port worker
  std::map<std::string, std::vector<std::shared_ptr<RecordingPort>>> opened;
  std::set<std::string> unplugged;
  /// Ports the user may not open.
  std::set<std::string> denied;
  /// Ports another program has open.
  std::set<std::string> in_use;
  std::unique_ptr<OperatingCore> core;
};

TEST(StatusLine, TextsFollowTheSnapshot) {
  StatusSnapshot s;
  // A word counts as five letters: 125 / 5 = 25 WPM, and 62 / 5 = 12.4 WPM further down.
  s.lpm = 125;
  s.ready = true;
  s.nr = "007";
  StatusTexts t = status_texts(s);
  EXPECT_EQ(t.speed, "Speed: 125 LPM / 25 WPM");
  EXPECT_EQ(t.buffer, "Buffer: 0");
  EXPECT_EQ(t.nr, "NR 007");
  EXPECT_EQ(t.state, "Status: Idle");
  EXPECT_EQ(t.colour, StateColour::fg);
  EXPECT_EQ(t.port, "no port");

  s.lpm = 62;
  s.farnsworth_wpm = 20;
  s.pending = 12;
  // 75.4 seconds are one minute and 15.4 seconds, shown as 1:15 with the fraction dropped.
  s.pending_seconds = 75.4;
  EXPECT_EQ(status_texts(s).speed, "Speed: 62 LPM / 12.4 WPM  (chars 20 WPM)");
  EXPECT_EQ(status_texts(s).buffer, "Buffer: 12  (~1:15)");
  s.farnsworth_wpm = 12;  // not faster than the overall speed: not shown
  EXPECT_EQ(status_texts(s).speed, "Speed: 62 LPM / 12.4 WPM");
  s.mark_wpm = 4;  // speed marks in the text
  EXPECT_EQ(status_texts(s).speed, "Speed: 62 LPM / 12.4 WPM  (marks +4 WPM)");
  s.mark_wpm = -2;
  EXPECT_EQ(status_texts(s).speed, "Speed: 62 LPM / 12.4 WPM  (marks -2 WPM)");
  s.mark_wpm = 0;

  // The rows fix the order of precedence: a hold wins over an error, an error over a missing port,
  // and all of them over transmitting. The first row has every flag and an error set, yet shows
  // the hold; `hold_edit` only chooses which key is said to resume.
  struct Case {
    bool held, hold_edit, ready, busy;
    std::string error, state;
    StateColour colour;
  } cases[] = {
      {true, true, true, true, "x", "Status: Hold - ESC to resume, Clear to discard", StateColour::warn},
      {true, false, true, true, "", "Status: Hold - press any key to resume, Clear to discard", StateColour::warn},
      {false, true, true, true, "COM port lost - check cable / Setup",
       "Status: Error: COM port lost - check cable / Setup", StateColour::err},
      {false, true, false, false, "", "Status: No COM port - open Setup", StateColour::err},
      {false, true, true, true, "", "Status: Transmitting", StateColour::ok},
  };
  for (const auto& c : cases) {
    s.held = c.held;
    s.hold_edit = c.hold_edit;
    s.ready = c.ready;
    s.busy = c.busy;
    s.error = c.error;
    t = status_texts(s);
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.colour, c.colour) << c.state;
  }

  s.port_name = "/dev/ttyUSB0";
  s.line = "DTR";
  s.invert = true;
  // Only the keying port is marked open, so "(closed)" follows the PTT part alone. Likewise "inv."
  // belongs to the key line, as PTT inversion is not set.
  s.keying_open = true;
  s.ptt_port = "/dev/ttyUSB1";
  s.ptt_line = "RTS";
  EXPECT_EQ(status_texts(s).port, "Key /dev/ttyUSB0 DTR inv.   PTT /dev/ttyUSB1 RTS (closed)");
  s.net_port = 6789;
  EXPECT_EQ(status_texts(s).port, "Key /dev/ttyUSB0 DTR inv.   PTT /dev/ttyUSB1 RTS (closed)   Net UDP 6789");
  s.net_port = 0;

  // Two long by-id paths in the error: cut in their middle as in the port label, so both
  // messages stay readable.
  s.port_name = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  s.ptt_port = "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_0001-if00-port0";
  s.held = false;
  // The error holds the full paths, while the expected state holds shortened ones: the status line
  // has to find the port names inside the message and replace each.
  s.error = "Keying port " + s.port_name + " cannot be opened; PTT port " + s.ptt_port + " cannot be opened";
  t = status_texts(s);
  EXPECT_EQ(t.state, "Status: Error: Keying port " + shown_text(s.port_name, PORT_NAME_CHARS, Cut::middle) +
                         " cannot be opened; PTT port " + shown_text(s.ptt_port, PORT_NAME_CHARS, Cut::middle) +
                         " cannot be opened");
  // Makes sure something really was cut. If both names fitted, the comparison above would hold
  // without any shortening.
  EXPECT_NE(t.state.find("…"), std::string::npos);
  // The simulation replaces the whole label, although a PTT port, the lines and the inversion are
  // still set in the snapshot.
  s.port_name = std::string(SIM_PORT);
  EXPECT_EQ(status_texts(s).port, "Simulation");
  // The flag is expected even though the error from above is still in the snapshot.
  s.test_active = true;
  EXPECT_TRUE(status_texts(s).state_unchanged);
}

// The second change comes at 500 ms and moves the save from 800 to 1300 ms. At 1299 there is no
// file yet, at 1300 there is, and it holds 25, the lower limit that 10 was raised to.
TEST_F(CoreTest, SpeedIsKeptInRangeAppliedAndSavedOnceAfterTheLastChange) {
  make();
  core->set_lpm(1000);
  EXPECT_EQ(core->lpm(), 400);
  EXPECT_EQ(core->keyer().timing().lpm, 400);
  sched.advance(500);
  core->set_lpm(10);
  EXPECT_EQ(core->lpm(), 25);
  sched.advance(799);
  EXPECT_FALSE(fs::exists(path)) << "the delay starts again with each change";
  sched.advance(1);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(load_settings(path.string()).record.get(setting::LPM), 25);
}

TEST_F(CoreTest, AnUnchangedRecordIsNotWrittenAgain) {
  make();
  ASSERT_TRUE(core->save_now().ok());
  // Another copy of the program saves a new speed; nothing changed here. This copy keeps it and
  // takes it over, and a save with nothing changed on either side writes nothing.
  SettingsRecord other = load_settings(path.string()).record;
  other.set(setting::LPM, 99);
  ASSERT_TRUE(save_settings(path.string(), other).ok());
  core->save_soon();
  sched.advance(SAVE_DELAY_MS);
  EXPECT_EQ(read_file(path), other.file_text());
  EXPECT_EQ(core->lpm(), 99);
  EXPECT_EQ(core->keyer().timing().lpm, 99);
  const auto written = fs::last_write_time(path);
  core->save_soon();
  sched.advance(SAVE_DELAY_MS);
  EXPECT_EQ(fs::last_write_time(path), written);
  // A change here goes over the other copy's file and keeps what this copy did not change.
  core->set_lpm(100);
  sched.advance(SAVE_DELAY_MS);
  EXPECT_EQ(load_settings(path.string()).record.get(setting::LPM), 100);
}

TEST_F(CoreTest, AFailedSaveIsToldOnceUntilItWorksAgain) {
  make();
  fs::create_directory(dir.path() / "Keyspark.json.tmp");  // the temporary file cannot be written
  core->set_lpm(70);
  ASSERT_FALSE(core->save_now().ok());
  core->set_lpm(75);
  ASSERT_FALSE(core->save_now().ok());
  ASSERT_EQ(view.toasts.size(), 1u);
  EXPECT_EQ(view.toasts[0].rfind("Settings could NOT be saved:\n", 0), 0u);
  fs::remove(dir.path() / "Keyspark.json.tmp");
  EXPECT_TRUE(core->save_now().ok());
}

TEST_F(CoreTest, HoldResumeAndClearInSimulation) {
  SettingsRecord s;
  s.set(setting::PORT, std::string(SIM_PORT));
  s.set(setting::LPM, 400);
  make(s);
  core->start();
  EXPECT_EQ(core->hold(), OperatingCore::HoldOutcome::nothing) << "nothing to hold";
  // At 400 letters per minute a letter takes about 150 ms, so this text lasts over two seconds and
  // is still going when the hold comes.
  core->keyer().append(U"PARIS PARIS PARIS");
  ASSERT_TRUE(poll_until([&] { return view.started > 0; }));
  EXPECT_EQ(core->hold(), OperatingCore::HoldOutcome::held);
  EXPECT_TRUE(core->keyer().held());
  EXPECT_EQ(status_texts(core->snapshot("001")).state, "Status: Hold - ESC to resume, Clear to discard");
  // The same call ends the hold because edit in Hold is on, as the "ESC to resume" text above
  // shows.
  EXPECT_EQ(core->hold(), OperatingCore::HoldOutcome::resumed);
  EXPECT_FALSE(core->keyer().held());
  core->clear();
  EXPECT_EQ(core->keyer().pending(), 0u);
  EXPECT_FALSE(core->keyer().held());
}

TEST_F(CoreTest, AHoldWithNothingLeftEndsByItself) {
  SettingsRecord s;
  s.set(setting::PORT, std::string(SIM_PORT));
  s.set(setting::LPM, 400);
  s.set(setting::PTT_PORT, std::string(SIM_PORT));
  // Five seconds of real time keep the keyer busy long after the single letter, so `hold()` finds
  // something to hold although nothing is pending.
  s.set(setting::PTT_TAIL_MS, 5000);
  make(s);
  core->start();
  core->keyer().append(U"E");
  // Sent, PTT still in its tail: the hold has nothing to keep.
  ASSERT_TRUE(poll_until([&] { return view.sent > 0; }));
  ASSERT_EQ(core->hold(), OperatingCore::HoldOutcome::held);
  EXPECT_TRUE(core->keyer().held());
  // At 39 ms the hold still stands; the next millisecond completes `HOLD_CHECK_MS` and the check
  // ends it without any call to `resume()`.
  sched.advance(HOLD_CHECK_MS - 1);
  EXPECT_TRUE(core->keyer().held());
  sched.advance(1);
  EXPECT_FALSE(core->keyer().held());
}

TEST_F(CoreTest, ALostPortStopsTheTextAndIsReopenedWhileTextWaits) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::LPM, 400);
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
  auto first = port;
  // Lets three more line changes through and fails the next, so the port breaks early in the text
  // and some of it is left to keep.
  first->fail_after(3);
  core->keyer().append(U"TEST");
  ASSERT_TRUE(poll_until([&] { return !view.toasts.empty(); }));
  EXPECT_EQ(view.toasts.back().rfind("COM port error:\n", 0), 0u);
  EXPECT_NE(view.toasts.back().find("\nTransmission stopped, text kept."), std::string::npos);
  EXPECT_FALSE(core->ports().keying_open());
  EXPECT_GT(core->keyer().pending(), 0u) << "text kept";
  EXPECT_EQ(status_texts(core->snapshot("")).state, "Status: Error: COM port lost - check cable / Setup");

  // The wait is measured on the scheduler, but `poll()` makes the attempt, so both are needed:
  // nothing at 2900 ms, a reopening at 3000.
  sched.advance(2900);
  core->poll();
  EXPECT_EQ(port, first) << "not before 3 s";
  sched.advance(100);
  // The kept text goes out by itself once the port is back; no `resume()` is called.
  ASSERT_TRUE(poll_until([&] { return core->keyer().pending() == 0; }));
  EXPECT_NE(port, first);
  EXPECT_TRUE(core->ports().error().empty());
}

// PTT on a port of its own that refuses to go off after a text: reported like a lost port, both
// ports closed, and reopened without any text waiting (until the PTT port is back), PTT off first.
TEST_F(CoreTest, AFailedPttOffAfterATextIsReportedAndThePortsAreReopenedWithPttOff) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  s.set(setting::PTT_INVERT, true);
  s.set(setting::LPM, 400);
  s.set(setting::PTT_TAIL_MS, 50);
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto key = latest("/dev/ttyFAKE0"), ptt = latest("/dev/ttyFAKE1");
  ptt->fail_after(1);  // PTT on goes through, PTT off does not
  core->keyer().append(U"E");
  ASSERT_TRUE(poll_until([&] { return !view.toasts.empty(); }));
  EXPECT_EQ(view.toasts.back(),
            "COM port error:\ndevice reports readiness to read but returned no data\nTransmission stopped, text kept.");
  const StatusTexts t = status_texts(core->snapshot(""));
  EXPECT_EQ(t.state, "Status: Error: COM port lost - check cable / Setup");
  // The keying port did not fail: it stays open, and nothing reopens it (which would pulse its
  // lines).
  EXPECT_EQ(t.port, "Key /dev/ttyFAKE0 RTS   PTT /dev/ttyFAKE1 DTR inv. (closed)");
  EXPECT_FALSE(key->changes_of("RTS").back().level) << "the key is up";
  EXPECT_EQ(core->keyer().pending(), 0u);
  const std::size_t key_switches = key->count();

  // Unplugged meanwhile: tried again 3 s later although nothing is pending, and again once back.
  set_unplugged("/dev/ttyFAKE1", true);
  sched.advance(3000);
  core->poll();
  EXPECT_TRUE(core->ports().opening());
  ASSERT_TRUE(poll_until([&] { return !core->ports().opening(); }));
  EXPECT_EQ(core->ports().error(), "PTT port /dev/ttyFAKE1 cannot be opened");
  set_unplugged("/dev/ttyFAKE1", false);
  sched.advance(3000);
  ASSERT_TRUE(poll_until([&] { return core->ports().ptt_open(); }));
  const auto back = latest("/dev/ttyFAKE1");
  ASSERT_NE(back, ptt);
  ASSERT_FALSE(back->changes().empty());
  EXPECT_EQ(back->changes().front().line, "DTR");
  EXPECT_TRUE(back->changes().front().level) << "PTT off (inverted) before anything else";
  EXPECT_EQ(latest("/dev/ttyFAKE0"), key) << "the keying port was never reopened";
  EXPECT_FALSE(key->is_closed());
  for (std::size_t i = key_switches; i < key->changes().size(); ++i) {
    EXPECT_FALSE(key->changes()[i].level) << "nothing switched on at " << i;
  }
  EXPECT_TRUE(core->ports().error().empty());
  EXPECT_EQ(status_texts(core->snapshot("")).port, "Key /dev/ttyFAKE0 RTS   PTT /dev/ttyFAKE1 DTR inv.");
  // Both ports back: the status line is as before the failure.
  EXPECT_EQ(status_texts(core->snapshot("")).state, "Status: Idle");
}

// The PTT port goes in the middle of a text: reported while most of the text still waits, with
// the key up.
TEST_F(CoreTest, APttPortLostInTheMiddleOfATextIsNoticedBeforeTheTextEnds) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  s.set(setting::LPM, 100);
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto key = latest("/dev/ttyFAKE0"), ptt = latest("/dev/ttyFAKE1");
  core->keyer().append(U"PARIS PARIS");
  ASSERT_TRUE(poll_until([&] { return view.sent > 0; }));
  ptt->unplug();
  ASSERT_TRUE(poll_until([&] { return !view.toasts.empty(); }));
  EXPECT_EQ(view.toasts.back(), "COM port error:\nInput/output error\nTransmission stopped, text kept.");
  EXPECT_GT(core->keyer().pending(), 5u) << "noticed only when the text had ended";
  EXPECT_FALSE(key->changes_of("RTS").back().level) << "the key is up";
  const StatusTexts t = status_texts(core->snapshot(""));
  EXPECT_EQ(t.state, "Status: Error: COM port lost - check cable / Setup");
  EXPECT_EQ(t.port, "Key /dev/ttyFAKE0 RTS   PTT /dev/ttyFAKE1 DTR (closed)");
  // Back: the keying port is the one that stayed open, and the text goes on.
  sched.advance(3000);
  ASSERT_TRUE(poll_until([&] { return core->ports().ptt_open(); }));
  EXPECT_EQ(latest("/dev/ttyFAKE0"), key);
  EXPECT_FALSE(key->is_closed());
  EXPECT_NE(latest("/dev/ttyFAKE1"), ptt);
  ASSERT_TRUE(poll_until([&] { return core->keyer().pending() == 0; }, 30));
}

// The keying adapter is lost while PTT has a port of its own: PTT's port stays open through the
// reopen attempts; only the keying port is tried again.
TEST_F(CoreTest, OnlyTheLostPortIsReopened) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  s.set(setting::LPM, 400);
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto key = latest("/dev/ttyFAKE0"), ptt = latest("/dev/ttyFAKE1");
  core->keyer().append(U"TEST TEST");
  ASSERT_TRUE(poll_until([&] { return view.sent > 0; }));
  key->unplug();
  set_unplugged("/dev/ttyFAKE0", true);
  ASSERT_TRUE(poll_until([&] { return !view.toasts.empty(); }));
  EXPECT_FALSE(ptt->changes_of("DTR").back().level) << "PTT off";
  const std::size_t ptt_switches = ptt->count();
  EXPECT_EQ(status_texts(core->snapshot("")).port, "Key /dev/ttyFAKE0 RTS (closed)   PTT /dev/ttyFAKE1 DTR");
  for (int i = 0; i < 3; ++i) {
    sched.advance(3000);
    core->poll();
    ASSERT_TRUE(poll_until([&] { return !core->ports().opening(); }));
    EXPECT_EQ(core->ports().error(), "Keying port /dev/ttyFAKE0 cannot be opened");
  }
  EXPECT_EQ(opened["/dev/ttyFAKE1"].size(), 1u) << "the PTT port was opened once only";
  EXPECT_FALSE(ptt->is_closed());
  for (std::size_t i = ptt_switches; i < ptt->changes().size(); ++i) {
    EXPECT_FALSE(ptt->changes()[i].level) << "nothing switched on at " << i;
  }
  EXPECT_FALSE(core->test_key(2000).ok()) << "no test key without the keying port";
  set_unplugged("/dev/ttyFAKE0", false);
  sched.advance(3000);
  ASSERT_TRUE(poll_until([&] { return core->keyer().pending() == 0; }, 30));
  EXPECT_EQ(latest("/dev/ttyFAKE1"), ptt);
  EXPECT_NE(latest("/dev/ttyFAKE0"), key);
  ASSERT_TRUE(poll_until([&] { return !core->keyer().busy(); }, 30));
  EXPECT_FALSE(ptt->changes_of("DTR").back().level) << "PTT off after the text";
}

/// When `line` of `p` went on and off, as (on, off) pairs in scheduler seconds; an open end is -1.
std::vector<std::pair<double, double>> on_times(RecordingPort& p, const std::string& line) {
  std::vector<std::pair<double, double>> out;
  for (const testing::LineChange& c : p.changes_of(line)) {
    if (c.level && (out.empty() || out.back().second >= 0)) out.emplace_back(c.t, -1.0);
    if (!c.level && !out.empty() && out.back().second < 0) out.back().second = c.t;
  }
  return out;
}

// A logger that keeps asking for PTT or a tune, and an operator who keeps pressing Test: none of
// them keeps the transmitter on past the limit, counted from when it went on. After the limit it
// stays off until the logger has asked for it off.
TEST_F(CoreTest, RepeatedRequestsNeverKeepPttOrTheKeyOnPastTheTransmitLimit) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  s.set(setting::MAX_TX_S, 5);
  s.set(setting::PTT_LEAD_MS, 50);
  s.set(setting::PTT_TAIL_MS, 300);
  port_clock = [this] { return sched.now(); };
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto key = latest("/dev/ttyFAKE0"), ptt = latest("/dev/ttyFAKE1");
  const double t0 = sched.now();
  const struct {
    const char* name;
    std::function<void()> ask, off;
    std::string line;  // of the port `p`
    bool on_key_port;
    double on_for;
  } cases[] = {
      {"ESC a1", [&] { core->network_ptt(true); }, [&] { core->network_ptt(false); }, "DTR", false, 5.0},
      // The key goes up a tail before the limit, so that PTT is off at the limit.
      {"ESC c10", [&] { core->network_tune(10); }, [&] { core->network_tune(0); }, "RTS", true, 5.0 - 0.05 - 0.3},
  };
  double t = t0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPort& p = c.on_key_port ? *key : *ptt;
    const double start = t;
    // Every 4.5 s for 32 s.
    for (int i = 0; i * 4.5 < 32; ++i) {
      c.ask();
      sched.advance(4500);
      t += 4.5;
    }
    sched.advance(1000);
    t += 1.0;
    auto on = on_times(p, c.line);
    ASSERT_EQ(on.size(), 1u) << "on once, never again";
    EXPECT_NEAR(on[0].second - on[0].first, c.on_for, 0.002);
    EXPECT_NEAR(on_times(*ptt, "DTR").back().first, start, 0.002) << "the limit counts from PTT on";
    EXPECT_NEAR(on_times(*ptt, "DTR").back().second - start, 5.0, 0.002);

    // Asked off, then on again: a new transmission, with a new limit.
    c.off();
    c.ask();
    sched.advance(6000);
    t += 6.0;
    on = on_times(p, c.line);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_NEAR(on[1].second - on[1].first, c.on_for, 0.002);
    c.off();
    sched.advance(1000);
    t += 1.0;
  }

  // The Test key: no longer than the limit, and a second press does not make it longer.
  core->change_settings([](SettingsRecord& r) { r.set(setting::MAX_TX_S, 1); });
  core->apply_timing();
  const std::size_t before = on_times(*key, "RTS").size();
  EXPECT_TRUE(core->test_key(2000).ok());
  sched.advance(900);
  EXPECT_FALSE(core->test_key(2000).ok()) << "refused while on";
  sched.advance(3000);
  const auto test = on_times(*key, "RTS");
  ASSERT_EQ(test.size(), before + 1);
  EXPECT_NEAR(test.back().second - test.back().first, 1.0, 0.002);
  EXPECT_FALSE(core->keyer().test_active());
}

// Text from a logger that has PTT on already: the transmission began when PTT went on, and the
// limit counts from then, not from the first character.
TEST_F(CoreTest, TextAfterALoggersPttCountsItsLimitFromPttOn) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  s.set(setting::MAX_TX_S, 1);
  s.set(setting::LPM, 400);
  auto clock = std::make_shared<testing::VirtualClock>();
  keyer_clock = clock;
  port_clock = [clock] { return clock->now(); };
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto ptt = latest("/dev/ttyFAKE1");
  core->network_ptt(true);
  // The idle transmit thread moves its virtual clock on; the text comes 0.9 s after PTT on.
  const double on = ptt->changes_of("DTR").back().t;
  ASSERT_TRUE(poll_until([&] { return clock->now() >= on + 0.9; }));
  core->keyer().append(std::u32string(200, U'E'));
  ASSERT_TRUE(poll_until([&] { return core->keyer().held(); }));
  ASSERT_TRUE(poll_until([&] { return !ptt->changes_of("DTR").back().level; }));
  const auto pon = on_times(*ptt, "DTR");
  const auto keyed = on_times(*latest("/dev/ttyFAKE0"), "RTS");
  ASSERT_FALSE(pon.empty());
  ASSERT_FALSE(keyed.empty());
  // The text came when the limit was (nearly) reached: it ends at most a character (an E and its
  // gap, 0.06 s at 400 LPM) after the limit or its own first one, never a whole limit later.
  EXPECT_LT(pon.front().second - keyed.front().first, 0.5);
  EXPECT_GE(keyed.front().first - pon.front().first, 0.9);
  EXPECT_GT(core->keyer().pending(), 150u) << "held by the limit";
}

// A tune from a logger is sequenced like text: PTT on, the lead, key down; key up, the tail, PTT
// off. Esc ends it at once.
TEST_F(CoreTest, ANetworkTuneHasThePttLeadAndTail) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  s.set(setting::PTT_LEAD_MS, 80);
  s.set(setting::PTT_TAIL_MS, 250);
  port_clock = [this] { return sched.now(); };
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto key = latest("/dev/ttyFAKE0"), ptt = latest("/dev/ttyFAKE1");

  core->network_tune(2);
  sched.advance(3000);
  ASSERT_EQ(on_times(*key, "RTS").size(), 1u);
  ASSERT_EQ(on_times(*ptt, "DTR").size(), 1u);
  auto k = on_times(*key, "RTS").back(), p = on_times(*ptt, "DTR").back();
  EXPECT_NEAR(k.first - p.first, 0.080, 0.0005) << "the lead";
  EXPECT_NEAR(k.second - p.first, 2.0, 0.0005) << "the time asked for, from PTT on";
  EXPECT_NEAR(p.second - k.second, 0.250, 0.0005) << "the tail";
  EXPECT_FALSE(core->keyer().test_active());

  // Ended by the logger in the middle: the same tail.
  core->network_tune(5);
  sched.advance(1000);
  core->network_tune(0);
  sched.advance(1000);
  k = on_times(*key, "RTS").back();
  p = on_times(*ptt, "DTR").back();
  EXPECT_NEAR(k.second - p.first, 1.0, 0.0005);
  EXPECT_NEAR(p.second - k.second, 0.250, 0.0005);

  // Esc in the lead: nothing keyed, PTT off at once.
  core->network_tune(5);
  sched.advance(40);
  EXPECT_EQ(core->hold(), OperatingCore::HoldOutcome::nothing);
  sched.advance(1000);
  EXPECT_EQ(on_times(*key, "RTS").size(), 2u) << "no key-down after Esc";
  EXPECT_NEAR(on_times(*ptt, "DTR").back().second - on_times(*ptt, "DTR").back().first, 0.040, 0.0005);
  EXPECT_FALSE(core->tuning());

  // The keyer held from another thread in the lead, as a network abort does before the window
  // hears of it: the lead's end keys nothing.
  core->network_tune(5);
  sched.advance(40);
  std::thread([&] { core->keyer().hold(); }).join();
  sched.advance(1000);
  EXPECT_EQ(on_times(*key, "RTS").size(), 2u) << "no key-down after the hold";
  EXPECT_FALSE(ptt->changes_of("DTR").back().level);
  EXPECT_FALSE(core->tuning());
  EXPECT_FALSE(core->keyer().test_active());
}

TEST_F(CoreTest, TheTestKeyNeedsARealIdlePortAndGoesUpOnTime) {
  SettingsRecord s;
  s.set(setting::PORT, std::string(SIM_PORT));
  make(s);
  core->start();
  EXPECT_EQ(core->test_key(2000).error(), "Test not possible: transmission active\nor no real COM port selected.");

  core->change_settings([](SettingsRecord& r) { r.set(setting::PORT, "/dev/ttyFAKE0"); });
  core->apply_ports(false);
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
  EXPECT_TRUE(core->test_key(2000).ok());
  EXPECT_TRUE(core->keyer().test_active());
  ASSERT_FALSE(port->changes_of("RTS").empty());
  EXPECT_TRUE(port->changes_of("RTS").back().level) << "key down";
  sched.advance(1999);
  EXPECT_TRUE(port->changes_of("RTS").back().level);
  sched.advance(1);
  EXPECT_FALSE(port->changes_of("RTS").back().level) << "key up after 2 s";
  EXPECT_FALSE(core->keyer().test_active());
}

// The port fails while the test key is down: its end reports the failure and reopens the port to
// put the line to rest, as a failure during a text does.
TEST_F(CoreTest, AFailedKeyUpAtTheTestKeysEndIsReportedAndThePortReopened) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open() && core->ports().ptt_open(); }));
  const auto key = latest("/dev/ttyFAKE0");
  EXPECT_TRUE(core->test_key(500).ok());
  ASSERT_TRUE(key->changes_of("RTS").back().level);
  key->unplug();
  sched.advance(500);
  ASSERT_FALSE(view.toasts.empty());
  EXPECT_EQ(view.toasts.back(), "COM port error:\nInput/output error\nTransmission stopped, text kept.");
  EXPECT_FALSE(core->keyer().test_active());
  EXPECT_FALSE(core->keyer().ptt_on());
  EXPECT_EQ(status_texts(core->snapshot("")).state, "Status: Error: COM port lost - check cable / Setup");
  // Reopened 3 s later although nothing waits.
  sched.advance(3000);
  core->poll();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
  EXPECT_NE(latest("/dev/ttyFAKE0"), key);
  EXPECT_EQ(status_texts(core->snapshot("")).state, "Status: Idle");
}

TEST_F(CoreTest, PortFailuresAreToastedUnlessQuiet) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyMISSING0");
  make(s);
  core->start();  // quiet at start: one toast later, naming the error
  sched.advance(1);
  ASSERT_TRUE(poll_until([&] { return !core->ports().opening(); }));
  EXPECT_TRUE(view.toasts.empty());
  // The quiet opening has already failed, yet its toast comes only after this further delay. It
  // leaves out the system's reason, which the loud opening below includes.
  sched.advance(400);
  ASSERT_EQ(view.toasts.size(), 1u);
  EXPECT_EQ(view.toasts[0], "Keying port /dev/ttyMISSING0 cannot be opened.\nPlease check the ports in Setup.");

  // Starts as true, so a false afterwards can only come from the callback: it proves that `done`
  // ran as well as what it was told.
  bool result = true;
  core->apply_ports(false, [&](bool ok) { result = ok; });
  ASSERT_TRUE(poll_until([&] { return !core->ports().opening(); }));
  EXPECT_FALSE(result);
  ASSERT_EQ(view.toasts.size(), 2u);
  EXPECT_EQ(view.toasts[1], "Keying port /dev/ttyMISSING0 cannot be opened:\nno such device");
}

// A port refused to the user: the toast and the status line name the group that may open it and
// how to join it. The devices are files in the test's folder, never a real tty.
TEST_F(CoreTest, APortRefusedToTheUserTellsWhichGroupToJoin) {
  // The first file is created and given a group that can be read from it. The second is never
  // created, so there is no owner to ask and the usual group is named.
  const std::string usb0 = dir.file("ttyUSB0"), absent = dir.file("ttyUSB9");
  testing::write_file(usb0, "");
  if (!testing::give_to_group_users(usb0, 0660)) {
    GTEST_SKIP() << "cannot give a file to the group users (needs root and device groups)";
  }
  // Set before the core exists, so no worker can be reading it and no lock is needed.
  denied = {usb0, absent};
  make();
  core->start();
  struct Case {
    std::string port, toast, state;
  } cases[] = {
      {usb0,
       "Keying port " + usb0 +
           " cannot be opened:\nPermission denied\nThe port belongs to the group users. Join it with\nsudo adduser "
           "$USER users\nthen log out and in again.",
       "Status: Error: Keying port " + shown_text(usb0, PORT_NAME_CHARS, Cut::middle) +
           " cannot be opened - join group users"},
      // Nothing to examine: the group usual for serial devices.
      {absent,
       "Keying port " + absent +
           " cannot be opened:\nPermission denied\nThe port belongs to the group dialout. Join it with\nsudo "
           "adduser $USER dialout\nthen log out and in again.",
       "Status: Error: Keying port " + shown_text(absent, PORT_NAME_CHARS, Cut::middle) +
           " cannot be opened - join group dialout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    view.toasts.clear();
    core->change_settings([&](SettingsRecord& r) { r.set(setting::PORT, c.port); });
    bool result = true;
    core->apply_ports(false, [&](bool ok) { result = ok; });
    ASSERT_TRUE(poll_until([&] { return !core->ports().opening(); }));
    EXPECT_FALSE(result);
    // Comparing the whole list also checks that there was exactly one toast. It gives the full
    // path, while the status line shortens it.
    EXPECT_EQ(view.toasts, std::vector<std::string>{c.toast});
    EXPECT_EQ(status_texts(core->snapshot("")).state, c.state);
  }
}

// Another program (another copy of Keyspark, say) has the port: the status and the messages say
// so rather than only that it cannot be opened.
TEST_F(CoreTest, APortInUseByAnotherProgramIsNamedAsSuch) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::PTT_PORT, "/dev/ttyFAKE1");
  in_use.insert("/dev/ttyFAKE0");
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().ptt_open(); }));
  EXPECT_EQ(status_texts(core->snapshot("")).state, "Status: Error: Keying port /dev/ttyFAKE0 is used by another program");
  sched.advance(400);
  ASSERT_FALSE(view.toasts.empty());
  EXPECT_EQ(view.toasts.back(), "Keying port /dev/ttyFAKE0 is used by another program.\nPlease check the ports in Setup.");
  core->apply_ports(false);
  ASSERT_TRUE(poll_until([&] { return !core->ports().opening(); }));
  EXPECT_EQ(view.toasts.back(), "Keying port /dev/ttyFAKE0 cannot be opened:\n/dev/ttyFAKE0 is used by another program");
}

TEST_F(CoreTest, ASecondCopyOnTheSameSettingsFileIsToldOfTheFirst) {
  make();
  core->start();
  sched.advance(1000);
  EXPECT_TRUE(view.toasts.empty()) << "the first copy";
  const std::string another = "Another copy of Keyspark is running with the same settings file.\n"
                              "Both would key the same ports: close one of them.";
  struct Case {
    std::string path;
    bool told;
  } cases[] = {
      {path.string(), true},
      {(dir.path() / "." / "Keyspark.json").string(), true},  // the same file, spelt otherwise
      {(dir.path() / "other.json").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SeenView seen;
    OperatingCore second(sched, c.path, SettingsRecord{});
    second.set_view(&seen);
    second.start();
    sched.advance(1000);
    EXPECT_EQ(!seen.toasts.empty() && seen.toasts.back() == another, c.told);
  }
  // Gone with the first copy.
  core.reset();
  SeenView seen;
  OperatingCore after(sched, path.string(), SettingsRecord{});
  after.set_view(&seen);
  after.start();
  sched.advance(1000);
  EXPECT_TRUE(seen.toasts.empty());
}

/// A logger on this PC: cwdaemon requests over real UDP to the core's network keyer.
struct Logger {
  Logger() {
    UdpListener probe;
    EXPECT_TRUE(probe.open("127.0.0.1", 0).ok());
    port = probe.port();
    EXPECT_TRUE(socket.open(0.002).ok());
  }
  void send(std::string_view datagram) { EXPECT_TRUE(socket.send_to("127.0.0.1", port, datagram).ok()); }
  /// A reply that has come, if any.
  std::optional<std::string> reply() {
    const Result<std::optional<std::string>> r = socket.receive();
    return r ? *r : std::nullopt;
  }
  int port = 0;
  UdpSocket socket;
};

// A logger's weight and PTT delay (ESC 7, ESC d) key for as long as it keys: its reset, or network
// keying switched off, gives the operator's own back, and the saved settings never change.
TEST_F(CoreTest, ALoggersWeightAndPttDelayHoldWhileItKeysAndLeaveTheSettingsAlone) {
  Logger logger;
  SettingsRecord s;
  s.set(setting::CWDAEMON_ENABLED, true);
  s.set(setting::CWDAEMON_PORT, logger.port);
  s.set(setting::WEIGHT, 55);
  s.set(setting::PTT_LEAD_MS, 80);
  make(s);
  core->start();
  const auto shape = [&] {
    const KeyerTiming t = core->queue().timing();
    return std::pair{t.weight, static_cast<int>(std::lround(t.lead * 1000))};
  };
  ASSERT_EQ(shape(), (std::pair{55, 80}));

  logger.send("\x1b" "7-30");
  ASSERT_TRUE(poll_until([&] { return shape().first == 35; })) << "-30 of cwdaemon's -50 ... 50 is 35 %";
  logger.send("\x1b" "d20");
  ASSERT_TRUE(poll_until([&] { return shape() == std::pair{35, 20}; }));
  core->apply_timing();  // the operator's Setup while the logger keys
  EXPECT_EQ(shape(), (std::pair{35, 20}));
  EXPECT_EQ(core->settings().get(setting::WEIGHT), 55);
  EXPECT_EQ(core->settings().get(setting::PTT_LEAD_MS), 80);

  logger.send("\x1b" "0");
  ASSERT_TRUE(poll_until([&] { return shape() == std::pair{55, 80}; })) << "the logger's reset";

  logger.send("\x1b" "750");
  ASSERT_TRUE(poll_until([&] { return shape().first == 75; }));
  core->change_settings([](SettingsRecord& r) { r.set(setting::CWDAEMON_ENABLED, false); });
  core->apply_network();
  EXPECT_EQ(shape(), (std::pair{55, 80})) << "network keying off";
}

// The reply a logger asked for goes once its text has been confirmed sent on the line, not when
// it has been taken, and never before: here the lines key it at the speed of the settings.
TEST_F(CoreTest, ALoggersTextIsKeyedAndItsRepliesComeOnceItIsSent) {
  Logger logger;
  SettingsRecord s;
  s.set(setting::CWDAEMON_ENABLED, true);
  s.set(setting::CWDAEMON_PORT, logger.port);
  s.set(setting::LPM, 200);
  make(s);
  core->start();
  ASSERT_EQ(core->net_keyer().port(), logger.port);
  EXPECT_EQ(core->snapshot("").net_port, logger.port);

  // No port yet: the text waits in the queue, and so do its replies.
  logger.send("\x1b" "hQSO 1");
  logger.send("e e^");
  ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 3; }));
  EXPECT_EQ(view.appended, "E E") << "shown as typed text";
  for (int i = 0; i < 20; ++i) {
    core->poll();
    EXPECT_FALSE(logger.reply()) << "nothing has been sent";
  }

  core->change_settings([](SettingsRecord& r) { r.set(setting::PORT, "/dev/ttyFAKE0"); });
  core->apply_ports(true);
  std::vector<std::string> replies;
  std::vector<int> sent_at_reply;
  ASSERT_TRUE(poll_until([&] {
    while (std::optional<std::string> r = logger.reply()) {
      replies.push_back(*r);
      sent_at_reply.push_back(view.sent);
    }
    return replies.size() >= 2;
  }));
  EXPECT_EQ(replies, (std::vector<std::string>{"e e\r\n", "hQSO 1\r\n"}));
  EXPECT_EQ(sent_at_reply, (std::vector<int>{3, 3})) << "each reply after the last character's confirmation";
  const auto key = latest("/dev/ttyFAKE0")->changes_of("RTS");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(std::count_if(key.begin(), key.end(), [](const auto& c) { return c.level; }), 2) << "two dots keyed";
  EXPECT_FALSE(key.back().level);

  // An abort holds the output at once, clears the queue, empties the view's text and answers a
  // waiting reply with "break".
  logger.send(std::string(100, 'T') + "^");  // many seconds of keying: the abort comes first
  ASSERT_TRUE(poll_until([&] { return view.started > 3; }));
  logger.send("\x1b" "4");
  ASSERT_TRUE(poll_until([&] {
    if (std::optional<std::string> r = logger.reply()) replies.push_back(*r);
    return replies.size() >= 3;
  }));
  EXPECT_EQ(replies.back(), "break\r\n");
  EXPECT_EQ(view.cleared, 1);
  EXPECT_EQ(core->queue().pending(), 0u);
  EXPECT_FALSE(core->queue().held()) << "the clear ends the abort's hold";

  // A speed request with nothing waiting moves the speed at once, through the view's speed control.
  logger.send("\x1b" "2 30");
  ASSERT_TRUE(poll_until([&] { return view.device_wpm == 30; }));

  // Closing: nothing listens any more.
  ASSERT_TRUE(core->shutdown().ok());
  EXPECT_EQ(core->net_keyer().port(), 0);
  UdpListener again;
  EXPECT_TRUE(again.open("127.0.0.1", logger.port).ok()) << "the port is free";
}

TEST_F(CoreTest, ShutdownPutsTheKeyUpClosesThePortsAndSaves) {
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyFAKE0");
  s.set(setting::LPM, 100);
  make(s);
  core->start();
  ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
  core->keyer().append(U"CQ CQ CQ");
  ASSERT_TRUE(poll_until([&] { return view.started > 0; }));
  EXPECT_TRUE(core->shutdown().ok());
  EXPECT_FALSE(port->changes_of("RTS").back().level);
  EXPECT_EQ(load_settings(path.string()).record.get(setting::LPM), 100);
}

}  // namespace
}  // namespace keyspark
