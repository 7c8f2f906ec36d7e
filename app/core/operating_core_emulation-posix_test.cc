// Keyspark standing in for a WinKeyer: a logger of the tests' own opens the real pty behind the
// link and speaks the chip's protocol; what Keyspark keys goes to a recording port double.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/operating_core.h"
#include "inputs/winkeyer_host_test_support.h"
#include "keying/test_doubles.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

namespace fs = std::filesystem;
using testing::LineChange;
using testing::RecordingPort;
using testing::EmulationHostEnd;
using Bytes = std::vector<std::uint8_t>;

// Drives an OperatingCore whose WinKeyer emulation is on, sending raw protocol bytes through the
// symlinked pty and comparing two records: the bytes the host reads back, and the timed RTS
// changes on the recording port. The tests poll the core themselves, so waits go through
// poll_until() or run_for(), which call core->poll(); a plain sleep would not. make() comes first,
// then open_host(), which completes the handshake and drops its bytes so that later comparisons
// start empty. SeenView gathers what the core tells its view.
struct SeenView : CoreView {
  int cleared = 0, device_wpm = 0, sent = 0;
  // A running total over calls, as appended is a running text; device_wpm keeps just the latest
  // value.
  std::size_t removed = 0;
  std::string appended;
  std::vector<std::string> toasts;
  void char_started() override {}
  void char_sent() override { ++sent; }
  void chars_back() override {}
  void status_changed() override {}
  void toast(std::string_view t, bool) override { toasts.emplace_back(t); }
  void logged(std::string_view, std::optional<bool>, const std::optional<std::string>&) override {}
  void device_speed_wpm(int wpm) override { device_wpm = wpm; }
  void text_appended(std::string_view t) override { appended += t; }
  void text_cleared() override { ++cleared; }
  void text_removed_at_end(std::size_t n) override { removed += n; }
};

// All three are 0xC0 or above, while echoed letters are ASCII and lie below it. The break-in test
// relies on this to tell a status from an echo.
constexpr std::uint8_t BUSY = 0xC4, IDLE = 0xC0, BREAK_IN = 0xC6;
/// A status byte with the XOFF bit, busy or not.
bool is_xoff(std::uint8_t b) { return (b & 0xF9) == 0xC1; }
const Bytes HOST_OPEN{0x00, 0x02};
const Bytes ECHO_MODE{0x0E, 0x04};  // mode register: serial echo on

class CoreEmulationTest : public ::testing::Test {
 protected:
  void make(int lpm = 150) {
    SettingsRecord s;
    s.set(setting::PORT, std::string("/dev/ttyFAKE0"));
    s.set(setting::LPM, lpm);
    s.set(setting::PTT_TAIL_MS, 0);
    s.set(setting::WINKEYER_EMULATION, true);
    s.set(setting::WINKEYER_EMULATION_DEVICE, link.string());
    CoreOptions o;
    // Each open hands out a new RecordingPort and repoints port at it, so key_changes() covers the
    // latest open alone. The fixture shares ownership, and mu guards the pointer here and in
    // key_changes().
    o.open_port = [this](const std::string&, bool, bool) -> PortOpenResult {
      std::lock_guard<std::mutex> g(mu);
      port = std::make_shared<RecordingPort>();
      return std::shared_ptr<SerialPort>(port);
    };
    core = std::make_unique<OperatingCore>(sched, (dir.path() / "Keyspark.json").string(), std::move(s), o);
    core->set_view(&view);
    core->start();
    // Until the port is open key_changes() returns an empty list, which would read as a key that
    // is up.
    ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
    ASSERT_TRUE(fs::is_symlink(link));
  }
  // Returns false once the time is up, and true as soon as pred holds. pred runs again after every
  // poll, so it may do work of its own, such as reading the host's end or polling a second core.
  bool poll_until(const std::function<bool()>& pred, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      core->poll();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  /// Polls for `ms` while the host reads.
  void run_for(EmulationHostEnd& h, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      core->poll();
      h.read_for(2);
    }
  }
  /// Polls until the host has read `b` (a status byte, an echo).
  bool until_host_reads(EmulationHostEnd& h, std::uint8_t b, double seconds = 10) {
    // Looks at everything read since the last forget(), so a byte that arrived earlier satisfies
    // the wait at once. Call forget() first when a fresh occurrence is meant.
    return poll_until(
        [&] {
          h.read_for(1);
          return h.time_of(b) >= 0;
        },
        seconds);
  }
  std::unique_ptr<EmulationHostEnd> open_host() {
    auto h = std::make_unique<EmulationHostEnd>(link.string());
    EXPECT_TRUE(h->ok());
    h->send(HOST_OPEN);
    EXPECT_TRUE(until_host_reads(*h, WinkeyerEmulation::REVISION)) << "host open answers the revision";
    // The revision reaching the host and the snapshot showing a host are separate conditions;
    // tests that go on from here need both.
    EXPECT_TRUE(poll_until([&] { return core->snapshot("").emulation == StatusSnapshot::Emulation::host; }));
    // Must follow the host open, since commands sent before it are read past. Nothing waits for
    // it: text sent later travels behind it on the same line.
    h->send(ECHO_MODE);
    // Drops the revision byte, so a test can compare bytes() with exactly what its own text
    // caused.
    h->forget();
    return h;
  }
  // RTS is the line read as the key. The list is returned by value, so callers walk it without
  // holding mu.
  std::vector<LineChange> key_changes() {
    std::lock_guard<std::mutex> g(mu);
    return port ? port->changes_of("RTS") : std::vector<LineChange>{};
  }
  // Counts from the opening of the port, not from the last call. Tests that ask what was keyed
  // later save the count first and compare with it.
  int key_downs() {
    int n = 0;
    for (const auto& c : key_changes()) n += c.level ? 1 : 0;
    return n;
  }
  bool key_is_down() {
    const auto c = key_changes();
    return !c.empty() && c.back().level;
  }

  testing::TempDir dir;
  // Built from dir, so dir has to be declared before it.
  fs::path link = dir.path() / "winkeyer";
  ManualScheduler sched;
  SeenView view;
  std::mutex mu;
  std::shared_ptr<RecordingPort> port;
  // Declared last and so destroyed first, while the scheduler, view, mutex and port it was given
  // still exist.
  std::unique_ptr<OperatingCore> core;
};

TEST_F(CoreEmulationTest, TheHostsTextIsKeyedAndEachLetterEchoedAfterItsLastElementBetweenBusyAndIdle) {
  make();
  auto host = open_host();
  host->send("cq");
  ASSERT_TRUE(until_host_reads(*host, IDLE)) << "idle once the text is keyed";
  EXPECT_EQ(view.appended, "CQ") << "the host's text is in the send text";
  EXPECT_EQ(key_downs(), 8) << "C and Q: four elements each";
  // The echo returns the host's own lower-case bytes, although the send text holds them as "CQ".
  EXPECT_EQ(host->bytes(), (Bytes{BUSY, 'c', 'q', IDLE})) << "busy, the echo of each letter as sent, idle";

  // Each echo comes once its letter's last element has ended: after the fourth and eighth key-up.
  std::vector<double> ups;
  for (const auto& c : key_changes())
    if (!c.level) ups.push_back(c.t);
  ASSERT_EQ(ups.size(), 8u);
  // A late read can only make an echo's time larger, so delay on the host's side cannot break the
  // lower bounds; the upper bound on C is the one that needs prompt reading.
  EXPECT_GE(host->time_of('c'), ups[3]);
  EXPECT_LT(host->time_of('c'), ups[7]) << "C is echoed as it is keyed, not at the end of the text";
  EXPECT_GE(host->time_of('q'), ups[7]);
  EXPECT_EQ(core->queue().pending(), 0u);
}

TEST_F(CoreEmulationTest, TheOperatorsTextBeforeTheHostsIsNotEchoedAsTheHosts) {
  make();
  auto host = open_host();
  core->queue().append(U"EE");  // the operator's, waiting when the host's text comes
  host->send("e");
  ASSERT_TRUE(until_host_reads(*host, IDLE));
  // E is one element, so the two waiting letters and the host's one make three.
  EXPECT_EQ(key_downs(), 3);
  const double echo = host->time_of('e');
  std::vector<double> ups;
  for (const auto& c : key_changes())
    if (!c.level) ups.push_back(c.t);
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_GE(echo, ups[2]) << "echoed after the host's own E, not the operator's";
  // Three E's were keyed but a single echo came back, so the operator's two gave the host nothing.
  EXPECT_EQ(host->bytes(), (Bytes{BUSY, 'e', IDLE}));
}

TEST_F(CoreEmulationTest, TheHostsClearMidWordPutsTheKeyUpAndDropsItsText) {
  make();
  auto host = open_host();
  host->send("paris paris paris");
  // P alone has four elements, so a clear sent right after the third key-down falls inside the
  // first letter.
  ASSERT_TRUE(poll_until([&] { return key_downs() >= 3; }));
  host->send(Bytes{0x0A});
  // An empty queue is not enough, as a letter already handed to the output may still be keying.
  // The count below is a steady baseline only when both are done.
  ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 0 && !core->output().busy(); }));
  const int downs = key_downs();
  EXPECT_FALSE(key_is_down());
  EXPECT_EQ(view.cleared, 1) << "the editor empties";
  run_for(*host, 300);
  EXPECT_EQ(key_downs(), downs) << "nothing keyed after the clear";
  EXPECT_FALSE(core->queue().held()) << "the clear leaves no hold behind";
  // Text sent after the clear is keyed as usual.
  host->forget();
  host->send("e");
  ASSERT_TRUE(until_host_reads(*host, 'e'));
  EXPECT_EQ(key_downs(), downs + 1);
}

TEST_F(CoreEmulationTest, TheOperatorBreakingInIsAPaddleBreakInAndWinsOverTheHost) {
  struct Case {
    const char* name;
    std::function<void(OperatingCore&)> act;
    // Whether the queue still holds text after act; Clear is the one case that empties it.
    bool text_stays;
  };
  const std::vector<Case> cases = {
      {"Esc", [](OperatingCore& c) { EXPECT_EQ(c.hold(), OperatingCore::HoldOutcome::held); }, true},
      {"Clear", [](OperatingCore& c) { c.clear(); }, false},
      {"typing", [](OperatingCore& c) { c.operator_edited(); }, true},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = open_host();
    host->send("paris paris");
    ASSERT_TRUE(poll_until([&] { return key_downs() > 0; }));
    // key_downs() keeps counting across the cases, so from the second case on it is this wait that
    // shows the new host's text has started.
    ASSERT_TRUE(until_host_reads(*host, BUSY));
    c.act(*core);
    ASSERT_TRUE(until_host_reads(*host, BREAK_IN));
    run_for(*host, 100);
    const Bytes b = host->bytes();
    const auto at = std::find(b.begin(), b.end(), BREAK_IN);
    // BREAK_IN has been read, so at is a real position; this check makes sure a byte follows
    // before it is dereferenced.
    ASSERT_NE(at + 1, b.end());
    EXPECT_EQ(*(at + 1), IDLE) << "break-in, then idle, as a paddle's";
    if (c.text_stays) {
      EXPECT_GT(core->queue().pending(), 0u) << "the text stays for the operator to send or clear";
      // The host's pause ends no hold of the operator's.
      host->send(Bytes{0x06, 0x00});
      run_for(*host, 50);
      // Only the Esc case calls hold(), so a lasting hold is asserted there alone.
      if (std::string(c.name) == "Esc") {
        EXPECT_TRUE(core->queue().held());
      }
    }
    // Forgetting before the clear leaves just the bytes that come after the takeover for the check
    // below, where a letter such as 'p' (0x70) would fail.
    host->forget();
    core->clear();
    ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 0 && !core->output().busy(); }));
    run_for(*host, 50);
    for (std::uint8_t x : host->bytes()) EXPECT_TRUE(x >= 0xC0) << "no echo of text the operator took over: " << int(x);
    host->close();
    // All cases share one core, so the next open_host() must not start while this host still
    // counts as connected.
    ASSERT_TRUE(poll_until([&] { return core->snapshot("").emulation == StatusSnapshot::Emulation::waiting; }));
  }
}

TEST_F(CoreEmulationTest, PauseBackspaceSpeedAndXoffActOnTheSendText) {
  make();
  auto host = open_host();
  host->send(Bytes{0x02, 30});
  ASSERT_TRUE(poll_until([&] { return view.device_wpm == 30; })) << "the host's speed moves the speed control";

  // Paused before anything is keyed: the text waits, and a backspace takes its last letter back.
  // The operator's text, long enough to be keyed still when the pause comes.
  core->queue().append(U"TTTTTTTT");
  ASSERT_TRUE(poll_until([&] { return core->output().busy(); }));
  host->send(Bytes{0x06, 0x01});
  ASSERT_TRUE(poll_until([&] { return core->queue().held(); }));
  host->send("ab");
  ASSERT_TRUE(poll_until([&] { return view.appended == "AB"; }));
  host->send(Bytes{0x08});
  ASSERT_TRUE(poll_until([&] { return view.removed == 1; }));
  const std::u32string left = core->queue().buffer().text;
  // How many T's were keyed before the pause is not fixed, so the leading ones are skipped:
  // "TTTTTA" gives "A". Were only T's left, the search would return npos and substr would throw.
  EXPECT_EQ(left.substr(left.find_first_not_of(U'T')), U"A") << "what is left of the operator's text, and the host's A";

  // Past the chip's mark the host is told to wait (XOFF), and told to go on once it drains.
  host->send(std::string(100, 'e'));
  // Several byte values count as XOFF, so time_of() with one value will not do: 0xC5 & 0xF9 and
  // 0xC1 & 0xF9 both give 0xC1, while IDLE gives 0xC0.
  ASSERT_TRUE(poll_until([&] {
    host->read_for(1);
    const Bytes b = host->bytes();
    return std::any_of(b.begin(), b.end(), is_xoff);
  }));
  host->send(Bytes{0x06, 0x00});
  EXPECT_TRUE(poll_until([&] { return !core->queue().held(); })) << "the host ends the pause it made";
  host->send(Bytes{0x0A});
  ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 0 && !core->output().busy(); }));
  run_for(*host, 100);
  const Bytes b = host->bytes();
  // The search for IDLE starts at the first XOFF, so an idle status from before it cannot pass for
  // the lifting.
  const auto xoff = std::find_if(b.begin(), b.end(), is_xoff);
  ASSERT_NE(xoff, b.end());
  EXPECT_NE(std::find(xoff, b.end(), IDLE), b.end()) << "XOFF is lifted once the text is gone";
}

TEST_F(CoreEmulationTest, AHostThatVanishesWithTheKeyDownLeavesItUp) {
  make();
  auto host = open_host();
  host->send(Bytes{0x0B, 0x01});  // key immediate: tune
  ASSERT_TRUE(poll_until([&] { return key_is_down(); }));
  // The port is closed without a host close command, and a key held by command has no text whose
  // end would release it.
  host->close();
  ASSERT_TRUE(poll_until([&] { return !key_is_down(); }, 5)) << "the key goes up when the host goes";
  EXPECT_FALSE(core->tuning());

  // The next host finds a closed chip: nothing of the first one's state answers it.
  EmulationHostEnd next(link.string());
  ASSERT_TRUE(next.ok());
  next.send(Bytes{0x0B, 0x01});  // before host open: read past
  run_for(next, 200);
  EXPECT_FALSE(key_is_down());
  next.send(HOST_OPEN);
  ASSERT_TRUE(until_host_reads(next, WinkeyerEmulation::REVISION));
  // Exactly one byte: the key command sent before the open drew no answer.
  EXPECT_EQ(next.bytes(), Bytes{WinkeyerEmulation::REVISION});
}

TEST_F(CoreEmulationTest, TheSettingOpensAndClosesTheLinkAndAFailureIsTold) {
  make();
  EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::waiting);
  EXPECT_NE(status_texts(core->snapshot("")).port.find("WK emu"), std::string::npos);
  core->change_settings([](SettingsRecord& r) { r.set(setting::WINKEYER_EMULATION, false); });
  core->apply_emulation();
  // symlink_status looks at the link itself. Plain exists(link) follows it and would also be false
  // for a dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the emulation";
  EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::off);

  // A path in a folder that cannot be made: a toast, and nothing open.
  const fs::path blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  core->change_settings([&](SettingsRecord& r) {
    r.set(setting::WINKEYER_EMULATION, true);
    r.set(setting::WINKEYER_EMULATION_DEVICE, (blocker / "winkeyer").string());
  });
  core->apply_emulation();
  // A count of one also shows that starting the emulation and switching it off raised no toast.
  ASSERT_EQ(view.toasts.size(), 1u);
  EXPECT_NE(view.toasts[0].find("WinKeyer emulation"), std::string::npos) << view.toasts[0];
  // The snapshot gives the actual state: off, although the setting is on.
  EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::off);
}

TEST_F(CoreEmulationTest, KeysparksWinKeyerOutputDrivesKeysparksEmulation) {
  make();
  // A second Keyspark whose output is a WinKeyer: the first one's emulation.
  SettingsRecord s;
  s.set(setting::OUTPUT, std::string("winkeyer"));
  s.set(setting::WINKEYER_PORT, link.string());
  s.set(setting::LPM, 150);
  CoreOptions o;
  // Every open of a keying port fails for the logger, so its letters can be confirmed only over
  // the WinKeyer link.
  o.open_port = [](const std::string&, bool, bool) -> PortOpenResult { return Failure{"no such device"}; };
  ManualScheduler sched2;
  SeenView view2;
  OperatingCore logger(sched2, (dir.path() / "Logger.json").string(), std::move(s), o);
  logger.set_view(&view2);
  logger.start();
  // poll_until() polls only the emulating core. The logger is polled inside the predicate, so both
  // ends of the conversation advance in each round.
  auto both_until = [&](const std::function<bool()>& pred, double seconds = 20) {
    return poll_until(
        [&] {
          logger.poll();
          return pred();
        },
        seconds);
  };
  ASSERT_TRUE(both_until([&] { return logger.output().ready(); })) << "the output found a WinKeyer 3";
  EXPECT_EQ(logger.output().label(), "WK3 " + link.string());
  EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::host);

  logger.queue().append(U"TEST");
  ASSERT_TRUE(both_until([&] { return view2.sent == 4; })) << "each letter confirmed by its echo";
  EXPECT_EQ(view.appended, "TEST");
  EXPECT_EQ(key_downs(), 6) << "T E S T: 1 + 1 + 3 + 1 elements, keyed by the emulating Keyspark";

  // The logger's Clear reaches the emulation as the chip's clear: the key goes up, the text goes.
  logger.queue().append(U"PARIS PARIS PARIS");
  // TEST accounts for six key-downs, so more than nine means at least four of the new text, with
  // most of its 42 elements still to come.
  ASSERT_TRUE(both_until([&] { return key_downs() > 9; }));
  logger.clear();
  ASSERT_TRUE(both_until([&] { return core->queue().pending() == 0 && !core->output().busy(); }));
  const int downs = key_downs();
  EXPECT_FALSE(key_is_down());
  EXPECT_EQ(view.cleared, 1);
  // The predicate never holds, so this simply keeps both cores polled for 0.3 s; the result is not
  // used.
  both_until([] { return false; }, 0.3);
  EXPECT_EQ(key_downs(), downs) << "nothing keyed after the logger's clear";
  EXPECT_TRUE(logger.shutdown());
  EXPECT_TRUE(poll_until([&] { return core->snapshot("").emulation == StatusSnapshot::Emulation::waiting; }))
      << "the logger closed the chip";
}

}  // namespace
}  // namespace keyspark
