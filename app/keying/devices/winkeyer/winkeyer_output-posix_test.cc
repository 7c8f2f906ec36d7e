// The WinKeyer output against the tests' WinKeyer on a pty, with real threads and clocks: the open
// sequence, echoes as the editor's progress, hold, clear, the paddle, XOFF, speed marks, prosigns,
// a device lost and plugged in again, a chip that stops answering, the transmit limit, the pot and the
// test key. Waits are generous; nothing here asserts how fast anything happens.
#include "winkeyer_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keying/serial_port.h"
#include "winkeyer_emulator_test_support.h"

namespace keyspark {
namespace {

using namespace std::chrono_literals;
using winkeyer::Bytes;
using winkeyer::EmulatorOptions;
using winkeyer::HostItem;
using winkeyer::WinkeyerEmulator;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

/// The events the output posted, drained on the test's thread.
class EventLog {
 public:
  explicit EventLog(EventQueue& q) : q_(q) {}
  void drain() {
    while (auto e = q_.get_nowait()) all.push_back(std::move(*e));
  }
  /// Drains until `done()` holds, at most `timeout` seconds; whether it holds.
  template <class Pred>
  bool wait(Pred done, double timeout = 5.0) {
    const double end = now_s() + timeout;
    for (;;) {
      drain();
      if (done()) return true;
      if (now_s() > end) return false;
      if (auto e = q_.get(0.01)) all.push_back(std::move(*e));
    }
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const Event& e : all)
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  template <class T>
  std::size_t count() const {
    return of<T>().size();
  }
  /// Sent events of clear generation `cg`, and of any before the first Back.
  std::size_t sent_of(std::uint64_t cg) const {
    std::size_t n = 0;
    for (const auto& s : of<ev::Sent>()) n += s.cg == cg;
    return n;
  }
  std::size_t sent_before_first_back() const {
    std::size_t n = 0;
    for (const Event& e : all) {
      if (std::holds_alternative<ev::Back>(e)) return n;
      n += std::holds_alternative<ev::Sent>(e);
    }
    return n;
  }
  /// The progress events as letters: S start, s sent, b back.
  std::string progress() const {
    std::string out;
    for (const Event& e : all) {
      if (std::holds_alternative<ev::Start>(e)) out += 'S';
      if (std::holds_alternative<ev::Sent>(e)) out += 's';
      if (std::holds_alternative<ev::Back>(e)) out += 'b';
    }
    return out;
  }

  std::vector<Event> all;

 private:
  EventQueue& q_;
};

EmulatorOptions keying_speed(double scale) {
  EmulatorOptions o;
  o.time_scale = scale;
  return o;
}

/// An emulated WinKeyer, the core's queue and the output keying through it.
struct Rig {
  explicit Rig(EmulatorOptions options = keying_speed(0.01), WinKeyerSetup s = {})
      : wk(std::make_unique<WinkeyerEmulator>(options)), setup(std::move(s)) {
    if (setup.port.empty()) setup.port = wk->device();
    queue->set_speed(150, 0);  // 30 WPM
    queue->set_timing(50, 100, 300);
  }
  ~Rig() {
    if (out) {
      out->stop();
      EXPECT_TRUE(out->join(5.0));
      queue->set_consumer(nullptr);
    }
  }
  void start() {
    out = std::make_unique<WinKeyerOutput>(events, queue, setup);
    queue->set_consumer(out.get());
    out->start();
  }
  bool start_and_open() {
    start();
    return log.wait([&] { return out->ready(); });
  }
  /// The characters and merged letters the chip was given, as text: "A", " ", "<AR>".
  static std::vector<std::string> keyed_items(const WinkeyerEmulator& emu) {
    std::vector<std::string> out;
    for (const HostItem& i : emu.received()) {
      if (i.kind == HostItem::Kind::Text) out.emplace_back(1, static_cast<char>(i.code));
      if (i.kind == HostItem::Kind::Command && i.code == 0x1B)
        out.push_back("<" + std::string(i.args.begin(), i.args.end()) + ">");
    }
    return out;
  }
  static std::size_t text_received(const WinkeyerEmulator& emu) {
    std::size_t n = 0;
    for (const HostItem& i : emu.received())
      n += i.kind == HostItem::Kind::Text ? 1 : (i.kind == HostItem::Kind::Command && i.code == 0x1B) ? 2 : 0;
    return n;
  }
  static bool got(const WinkeyerEmulator& emu, const HostItem& item) {
    for (const HostItem& i : emu.commands())
      if (i == item) return true;
    return false;
  }
  bool all_sent(const std::u32string& text) {
    return log.wait([&] { return log.sent_of(queue->clear_gen()) >= text.size() && queue->pending() == 0; }, 10.0);
  }

  std::unique_ptr<WinkeyerEmulator> wk;
  WinKeyerSetup setup;
  EventQueue events;
  EventLog log{events};
  std::shared_ptr<TransmitQueue> queue = std::make_shared<TransmitQueue>();
  std::unique_ptr<WinKeyerOutput> out;
};

HostItem cmd(std::uint8_t code, Bytes args = {}) { return {HostItem::Kind::Command, code, std::nullopt, std::move(args)}; }
HostItem admin(std::uint8_t sub, Bytes args = {}) { return {HostItem::Kind::Command, 0x00, sub, std::move(args)}; }

// ---- open ----

struct OpenCase {
  const char* what;
  std::uint8_t revision;
  std::chrono::milliseconds answer_delay;
  bool ptt;
  bool pot;
  int lpm;
  int farns;
  double lead_ms, tail_ms;
  std::vector<HostItem> settings;  // what follows host open
  const char* label;
  std::size_t min_echo_tests;
  int weight = 50;
  double dah_ratio = 3.0;
  int comp_ms = 0;
};

TEST(WinKeyerOutputOpen, SendsTheOpenSequenceAndKeyspark_sSettings) {
  const OpenCase cases[] = {
      {"WK3 with its PTT", 31, 0ms, true, false, 125, 0, 50, 300,
       {cmd(0x0E, {0x04}), cmd(0x09, {0x07}), cmd(0x02, {25}), cmd(0x03, {50}), cmd(0x04, {5, 30}),
        cmd(0x0D, {0}), cmd(0x17, {50}), cmd(0x11, {0})},
       "WK3", 1},
      {"WK2 without PTT, with the pot and Farnsworth", 23, 0ms, false, true, 100, 30, 50, 300,
       {cmd(0x0E, {0x04}), cmd(0x09, {0x06}), cmd(0x02, {20}), cmd(0x03, {50}), cmd(0x04, {0, 0}),
        cmd(0x0D, {30}), cmd(0x17, {50}), cmd(0x11, {0}), cmd(0x05, {10, 40, 0}), cmd(0x07)},
       "WK2", 1},
      {"a slow WK3: the echo test is tried again", 30, 450ms, true, false, 400, 0, 0, 1500,
       {cmd(0x0E, {0x04}), cmd(0x09, {0x07}), cmd(0x02, {80}), cmd(0x03, {50}), cmd(0x04, {0, 150}),
        cmd(0x0D, {0}), cmd(0x17, {50}), cmd(0x11, {0})},
       "WK3", 2},
      // The operator's shape of the marks; the chip's longest dah is 66 / 50 * 3 = 3.96 dots.
      {"WK3 with weight, ratio and compensation", 31, 0ms, false, false, 125, 0, 0, 0,
       {cmd(0x0E, {0x04}), cmd(0x09, {0x06}), cmd(0x02, {25}), cmd(0x03, {65}), cmd(0x04, {0, 0}),
        cmd(0x0D, {0}), cmd(0x17, {60}), cmd(0x11, {12})},
       "WK3", 1, 65, 3.6, 12},
      {"a dah ratio beyond the chip's", 31, 0ms, false, false, 125, 0, 0, 0,
       {cmd(0x0E, {0x04}), cmd(0x09, {0x06}), cmd(0x02, {25}), cmd(0x03, {25}), cmd(0x04, {0, 0}),
        cmd(0x0D, {0}), cmd(0x17, {66}), cmd(0x11, {0})},
       "WK3", 1, 25, 4.5, 0},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    EmulatorOptions o;
    o.revision = c.revision;
    o.answer_delay = c.answer_delay;
    WinKeyerSetup setup;
    setup.ptt = c.ptt;
    setup.pot = c.pot;
    Rig rig(o, setup);
    rig.queue->set_speed(c.lpm, c.farns);
    rig.queue->set_timing(c.lead_ms, c.tail_ms, 300);
    rig.queue->set_shape(c.weight, c.dah_ratio, c.comp_ms);
    rig.start();
    EXPECT_EQ(rig.out->label(), "WinKeyer " + rig.wk->device()) << "before the chip has answered";
    ASSERT_TRUE(rig.log.wait([&] { return rig.out->ready(); })) << "never ready";
    EXPECT_GE(rig.log.count<ev::State>(), 1u);
    EXPECT_EQ(rig.log.count<ev::Error>(), 0u);
    EXPECT_EQ(rig.out->label(), std::string(c.label) + " " + rig.wk->device());
    EXPECT_EQ(rig.out->revision(), c.revision);

    // The whole sequence, every command parsed with the table's argument counts.
    std::vector<HostItem> got;
    ASSERT_TRUE(rig.wk->wait_for(
        [&] {
          got = rig.wk->commands();
          // A slow chip may see more echo tests than the fewest: the count alone can come early.
          return got.size() >= 4 + c.min_echo_tests + 1 + c.settings.size() &&
                 std::find(got.begin(), got.end(), c.settings.back()) != got.end();
        },
        3s));
    std::size_t i = 0;
    for (; i < 4; ++i) EXPECT_EQ(got[i], cmd(0x13)) << "four nulls first, at " << i;
    std::size_t echo_tests = 0;
    while (i < got.size() && got[i].code == 0x00 && got[i].admin == 4) {
      ASSERT_EQ(got[i].args.size(), 1u);
      EXPECT_EQ(got[i].args[0], 'A' + echo_tests) << "each try its own probe";
      ++echo_tests;
      ++i;
    }
    EXPECT_GE(echo_tests, c.min_echo_tests);
    EXPECT_LE(echo_tests, 4u);
    ASSERT_LT(i, got.size());
    EXPECT_EQ(got[i], admin(2)) << "host open after the echo test";
    const std::vector<HostItem> rest(got.begin() + static_cast<std::ptrdiff_t>(i) + 1, got.end());
    EXPECT_EQ(rest, c.settings);
    for (const HostItem& item : got) {
      if (item.code == 0x00) continue;
      const auto* row = winkeyer::host_command(item.code);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(static_cast<int>(item.args.size()), row->args) << row->name;
    }
    EXPECT_TRUE(rig.wk->host_is_open());
    EXPECT_TRUE(rig.wk->mode().serial_echo);
    EXPECT_TRUE(rig.out->caps().confirms_chars);
    EXPECT_FALSE(rig.out->caps().times_elements);
    EXPECT_EQ(rig.out->caps().ahead, WinKeyerOutput::AHEAD);
    EXPECT_EQ(rig.out->caps().switches_ptt, c.ptt);
    EXPECT_EQ(rig.out->ptt_enabled(), c.ptt);

    // Closing: clear, host close, and the chip is back on its own.
    rig.out->stop();
    ASSERT_TRUE(rig.out->join(5.0));
    ASSERT_TRUE(rig.wk->wait_for([&] { return !rig.wk->host_is_open(); }, 3s)) << "no host close";
    const auto all = rig.wk->commands();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], cmd(0x0A));
    EXPECT_EQ(all.back(), admin(3));
  }
}

TEST(WinKeyerOutputOpen, ASilentDeviceIsReportedOnceAndTriedAgainQuietlyWhileTextWaits) {
  EmulatorOptions o;
  o.silent = true;
  Rig rig(o);
  rig.start();
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Error>() == 1; }, 5.0));
  const ev::Error err = rig.log.of<ev::Error>()[0];
  EXPECT_EQ(err.text, "WinKeyer " + rig.wk->device() + ": no answer to the echo test (is it a WinKeyer?)");
  EXPECT_EQ(err.port_gen, rig.out->port_generation());
  EXPECT_EQ(err.lost, LostPort::keying);
  EXPECT_FALSE(rig.out->ready());
  EXPECT_EQ(rig.out->label(), "WinKeyer " + rig.wk->device());
  auto echo_tests = [&] {
    std::size_t n = 0;
    for (const HostItem& i : rig.wk->commands()) n += i.code == 0x00 && i.admin == 4;
    return n;
  };
  EXPECT_GE(echo_tests(), 3u) << "tried a few times";
  for (const HostItem& i : rig.wk->commands()) EXPECT_NE(i, admin(2)) << "no host open without an echo";

  // Without text nothing is tried; with text a quiet reopen comes, and no second report.
  const std::size_t before = echo_tests();
  rig.queue->append(U"TEST");
  EXPECT_TRUE(rig.wk->wait_for([&] { return echo_tests() > before; }, 6s)) << "no reopen while text waits";
  rig.log.wait([] { return false; }, 0.3);
  EXPECT_EQ(rig.log.count<ev::Error>(), 1u);
  EXPECT_EQ(rig.queue->pending(), 4u) << "the text is kept";
}

TEST(WinKeyerOutputOpen, ANameThatIsNoDeviceIsReported) {
  WinKeyerSetup setup;
  setup.port = "/nonexistent/ttyUSB9";
  Rig rig(keying_speed(0.01), setup);
  rig.start();
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Error>() == 1; }));
  EXPECT_EQ(rig.log.of<ev::Error>()[0].text, "WinKeyer /nonexistent/ttyUSB9: No such file or directory");
  EXPECT_FALSE(rig.out->ready());
  EXPECT_FALSE(rig.out->manual_key_down(rig.queue->generation()).ok());
}

// ---- sending ----

TEST(WinKeyerOutputSend, EchoesColourTheTextOneCharacterEachInOrder) {
  Rig rig(keying_speed(0.2));
  ASSERT_TRUE(rig.start_and_open());
  const std::u32string text = U"CQ DE K1EL";
  rig.queue->append(text);
  // Never more than AHEAD characters in the chip that it has not echoed.
  // Read in this order, the count received can only be too low, never the count keyed.
  std::size_t most_ahead = 0;
  const double end = now_s() + 10.0;
  while (!rig.log.wait([&] { return rig.log.sent_of(rig.queue->clear_gen()) == text.size(); }, 0.005) &&
         now_s() < end) {
    const std::size_t received = Rig::text_received(*rig.wk);
    const std::size_t keyed = rig.wk->sent().size();
    most_ahead = std::max(most_ahead, received - std::min(received, keyed));
  }
  ASSERT_EQ(rig.log.sent_of(rig.queue->clear_gen()), text.size());
  EXPECT_LE(most_ahead, WinKeyerOutput::AHEAD);
  // A letter is current (Start) once the one before it is done; a word space has no elements.
  EXPECT_EQ(rig.log.progress(), "SsSssSsSssSsSsSsSs");
  EXPECT_EQ(rig.wk->sent(), "CQ DE K1EL");
  EXPECT_EQ(rig.queue->buffer().taken, text.size());
  EXPECT_TRUE(rig.log.wait([&] { return !rig.out->busy(); })) << "the transmission ends after its tail";
  EXPECT_FALSE(rig.out->ptt_on());
  EXPECT_EQ(rig.log.count<ev::Back>(), 0u);
}

TEST(WinKeyerOutputSend, NeverSendsIntoXoff) {
  EmulatorOptions o = keying_speed(0.3);
  o.xoff_mark = 2;
  Rig rig(o);
  ASSERT_TRUE(rig.start_and_open());
  const std::u32string text = U"PARIS PARIS PARIS PARIS";
  rig.queue->append(text);
  ASSERT_TRUE(rig.all_sent(text));
  EXPECT_GE(rig.wk->xoff_reports(), 1u) << "the test needs the chip to have said XOFF";
  EXPECT_EQ(rig.wk->sent_into_xoff(), 0u) << "text written after the chip said XOFF";
  EXPECT_EQ(rig.wk->overflowed(), 0u);
  EXPECT_EQ(rig.wk->sent(), "PARIS PARIS PARIS PARIS");
}

struct KeyingCase {
  const char* what;
  std::u32string text;
  std::vector<std::string> items;  // what the chip is given, as Rig::keyed_items
  std::string keyed;               // what it keys (merged letters as their two letters)
};

TEST(WinKeyerOutputSend, ProsignsAndSignsWithoutALetterGoAsMergedLetters) {
  const KeyingCase cases[] = {
      {"a prosign", U"<AR>", {"<AR>"}, "AR"},
      {"a prosign and a word", U"<SK> E", {"<SK>", " ", "E"}, "SK E"},
      {"three letters run together", U"<SOS>", {"<V7>"}, "V7"},
      {"the prosign closes by itself at a word space", U"<BT ME", {"<BT>", " ", "M", "E"}, "BT ME"},
      {"punctuation, exactly its pattern", U"?/", {"<IZ>", "<TF>"}, "IZTF"},
      {"umlauts", U"\u00C4\u00D6\u00DC", {"<EK>", "<TG>", "<EW>"}, "EKTGEW"},
      {"a line break is a word space", U"A\nB", {"A", " ", "B"}, "A B"},
      {"a character without a pattern counts as sent", U"#E", {"E"}, "E"},
  };
  for (const KeyingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.start_and_open());
    rig.queue->append(c.text);
    ASSERT_TRUE(rig.all_sent(c.text)) << "sent " << rig.log.sent_of(rig.queue->clear_gen());
    ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == c.keyed; }, 3s)) << rig.wk->sent();
    EXPECT_EQ(Rig::keyed_items(*rig.wk), c.items);
    EXPECT_EQ(rig.log.sent_of(rig.queue->clear_gen()), c.text.size()) << "one Sent per character";
    EXPECT_FALSE(rig.queue->prosign_open());
  }
}

TEST(WinKeyerOutputSend, SpeedMarksAreBufferedSpeedChangesAndTheOperatorsSpeedAnImmediateOne) {
  Rig rig;
  rig.queue->set_speed(100, 0);  // 20 WPM
  ASSERT_TRUE(rig.start_and_open());
  const std::u32string text = U"E\u21E1\u21E1\u21E1\u21E1\u21E1E\u21E3\u21E3\u21E3\u21E3\u21E3E\u2191E";
  rig.queue->append(text);
  ASSERT_TRUE(rig.all_sent(text));
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == "EEEE"; }, 3s)) << rig.wk->sent();
  EXPECT_EQ(rig.wk->sent_speeds(), (std::vector<int>{20, 25, 20, 22}));
  std::vector<HostItem> buffered;
  for (const HostItem& i : rig.wk->commands())
    if (i.code == 0x1C || i.code == 0x1E) buffered.push_back(i);
  EXPECT_EQ(buffered, (std::vector<HostItem>{cmd(0x1C, {25}), cmd(0x1E), cmd(0x1C, {22})}));
  EXPECT_EQ(rig.queue->mark_wpm(), 2);

  // The operator's new speed goes at once; the marks' offset stays on top of it.
  rig.queue->set_speed(150, 0);
  rig.out->timing_changed();
  rig.queue->append(U"T");
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == "EEEET"; }, 3s));
  EXPECT_EQ(rig.wk->sent_speeds().back(), 32);
  EXPECT_TRUE(Rig::got(*rig.wk, cmd(0x02, {30})));
  EXPECT_TRUE(Rig::got(*rig.wk, cmd(0x1C, {32})));
}

TEST(WinKeyerOutputSend, AChangedShapeIsSentOnceBeforeTheNextLetter) {
  Rig rig;
  rig.queue->set_speed(100, 0);
  ASSERT_TRUE(rig.start_and_open());
  const auto shape_commands = [&] {
    std::vector<HostItem> out;
    for (const HostItem& i : rig.wk->commands())
      if (i.code == 0x03 || i.code == 0x17 || i.code == 0x11) out.push_back(i);
    return out;
  };
  const std::vector<HostItem> at_open{cmd(0x03, {50}), cmd(0x17, {50}), cmd(0x11, {0})};
  // The output is ready once the chip has answered; its settings may still be on their way.
  ASSERT_TRUE(rig.wk->wait_for([&] { return shape_commands().size() >= at_open.size(); }, 3s));
  EXPECT_EQ(shape_commands(), at_open);

  rig.queue->set_shape(70, 2.7, 8);
  rig.out->timing_changed();
  rig.queue->append(U"E");
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == "E"; }, 3s));
  std::vector<HostItem> want = at_open;
  for (const HostItem& i : {cmd(0x03, {70}), cmd(0x17, {45}), cmd(0x11, {8})}) want.push_back(i);
  EXPECT_EQ(shape_commands(), want);
  // Each went before the letter keyed with it.
  const auto all = rig.wk->commands();
  const auto letter = std::find_if(all.begin(), all.end(), [](const HostItem& i) { return i.kind != HostItem::Kind::Command; });
  const auto comp = std::find(all.begin(), all.end(), cmd(0x11, {8}));
  EXPECT_LT(comp - all.begin(), letter - all.begin());

  // Unchanged, nothing more is sent; one changed value goes alone.
  rig.queue->set_shape(70, 2.7, 8);
  rig.out->timing_changed();
  rig.queue->append(U"T");
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == "ET"; }, 3s));
  EXPECT_EQ(shape_commands(), want);
  rig.queue->set_shape(70, 2.7, 0);
  rig.out->timing_changed();
  rig.queue->append(U"E");
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == "ETE"; }, 3s));
  want.push_back(cmd(0x11, {0}));
  EXPECT_EQ(shape_commands(), want);
}

// ---- hold, clear, the paddle ----

enum class Stop { hold, clear, paddle };

TEST(WinKeyerOutputStop, HoldClearAndThePaddleStopMidWordAndHandBackWhatWasNotEchoed) {
  for (Stop how : {Stop::hold, Stop::clear, Stop::paddle}) {
    SCOPED_TRACE(how == Stop::hold ? "hold" : how == Stop::clear ? "clear" : "paddle");
    Rig rig(keying_speed(0.25));
    ASSERT_TRUE(rig.start_and_open());
    const std::u32string text = U"PARIS PARIS PARIS";
    const std::uint64_t cg = rig.queue->clear_gen();
    rig.queue->append(text);
    ASSERT_TRUE(rig.log.wait([&] { return rig.log.sent_of(cg) >= 3; }));
    const std::size_t commands_before = rig.wk->commands().size();
    if (how == Stop::hold) rig.out->hold();
    if (how == Stop::clear) rig.out->clear();
    if (how == Stop::paddle) rig.wk->paddle(true);
    ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Back>() == 1; })) << "no back";
    const std::size_t sent = rig.log.sent_before_first_back();
    ASSERT_LT(sent, text.size()) << "the test needs text still unsent";
    EXPECT_EQ(rig.log.of<ev::Back>()[0].cg, cg);
    auto cleared = [&] {
      const auto cmds = rig.wk->commands();
      for (std::size_t i = commands_before; i < cmds.size(); ++i)
        if (cmds[i] == cmd(0x0A)) return true;
      return false;
    };
    EXPECT_TRUE(rig.wk->wait_for(cleared, 3s)) << "the chip's buffer is cleared";
    // What the chip keyed completely is what was coloured sent, and nothing more comes.
    rig.log.wait([] { return false; }, 0.4);
    EXPECT_EQ(rig.log.sent_of(cg), sent);
    const std::string keyed = "PARIS PARIS PARIS";
    EXPECT_EQ(rig.wk->sent(), keyed.substr(0, sent));
    EXPECT_FALSE(rig.out->busy());

    if (how == Stop::clear) {
      EXPECT_EQ(rig.queue->pending(), 0u) << "dropped";
      EXPECT_EQ(rig.queue->buffer().taken, 0u);
      rig.queue->append(U"K");
      ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent() == keyed.substr(0, sent) + "K"; }, 3s))
          << rig.wk->sent();
      EXPECT_TRUE(rig.log.wait([&] { return rig.log.sent_of(rig.queue->clear_gen()) == 1; }));
      EXPECT_EQ(rig.log.sent_of(cg), sent) << "nothing more of the cleared text";
      continue;
    }
    // Hold and paddle: the unsent text is back in front of the queue, in order, and the queue holds.
    EXPECT_TRUE(rig.queue->held());
    EXPECT_EQ(rig.queue->buffer().text, text.substr(sent));
    EXPECT_EQ(rig.queue->buffer().taken, sent);
    EXPECT_EQ(rig.out->note(), how == Stop::paddle ? "Paddle" : "");
    if (how == Stop::paddle) rig.wk->paddle(false);
    rig.out->resume();
    EXPECT_EQ(rig.out->note(), "");
    ASSERT_TRUE(rig.all_sent(text));
    ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->sent().size() >= keyed.size(); }, 3s));
    EXPECT_EQ(rig.wk->sent(), keyed) << "the cut letter sent again whole, nothing twice";
  }
}

TEST(WinKeyerOutputStop, AHoldFromAnotherThreadWhileSendingLeavesTheQueueConsistent) {
  Rig rig(keying_speed(0.25));
  ASSERT_TRUE(rig.start_and_open());
  const std::u32string text = U"VVV VVV VVV VVV";
  rig.queue->append(text);
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.sent_of(rig.queue->clear_gen()) >= 2; }));
  std::thread network([&] { rig.out->hold(); });
  network.join();
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Back>() == 1; }));
  const std::size_t sent = rig.log.sent_before_first_back();
  EXPECT_EQ(rig.queue->buffer().text.size() + sent, text.size());
  EXPECT_EQ(rig.queue->buffer().text, text.substr(sent));
}

// ---- failures ----

/// A device at a fixed name, that a test can unplug and plug in again: a link to the emulator's pty.
struct LinkedDevice {
  LinkedDevice() {
    char tmpl[] = "/tmp/keyspark-wk-XXXXXX";
    dir = ::mkdtemp(tmpl);
    link = dir + "/ttyUSB0";
  }
  ~LinkedDevice() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void point_to(const std::string& device) {
    const std::string tmp = link + ".new";
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(device, tmp);
    std::filesystem::rename(tmp, link);
  }
  std::string dir, link;
};

TEST(WinKeyerOutputFailure, ALostDeviceKeepsTheTextAndIsReopenedWhenItIsBack) {
  LinkedDevice dev;
  auto first = std::make_unique<WinkeyerEmulator>(keying_speed(0.25));
  dev.point_to(first->device());
  WinKeyerSetup setup;
  setup.port = dev.link;
  Rig rig(keying_speed(0.01), setup);
  ASSERT_TRUE(rig.start_and_open());
  const std::uint64_t gen_open = rig.out->port_generation();
  const std::u32string text = U"PARIS PARIS PARIS";
  rig.queue->append(text);
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.sent_of(rig.queue->clear_gen()) >= 3; }));

  first->hang_up();
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Error>() == 1; }));
  const ev::Error err = rig.log.of<ev::Error>()[0];
  EXPECT_EQ(err.text.rfind("WinKeyer " + dev.link + ": ", 0), 0u) << err.text;
  EXPECT_EQ(err.port_gen, gen_open + 1);
  EXPECT_EQ(err.lost, LostPort::keying);
  EXPECT_FALSE(rig.out->ready());
  EXPECT_FALSE(rig.out->busy());
  rig.log.wait([&] { return rig.log.count<ev::Back>() == 1; }, 1.0);
  const std::size_t sent = rig.log.sent_of(rig.queue->clear_gen());
  EXPECT_EQ(rig.queue->buffer().text, text.substr(sent)) << "the unsent text is kept, in order";
  EXPECT_FALSE(rig.queue->held());

  // Plugged in again at the same name.
  WinkeyerEmulator second(keying_speed(0.01));
  dev.point_to(second.device());
  ASSERT_TRUE(rig.log.wait([&] { return rig.out->ready(); }, 10.0)) << "not reopened";
  EXPECT_GT(rig.out->port_generation(), *err.port_gen);
  ASSERT_TRUE(rig.all_sent(text));
  const std::string keyed = "PARIS PARIS PARIS";
  ASSERT_TRUE(second.wait_for([&] { return second.sent() == keyed.substr(sent); }, 3s)) << second.sent();
  EXPECT_EQ(rig.log.count<ev::Error>(), 1u);
}

TEST(WinKeyerOutputFailure, AChipThatStopsEchoingIsTakenForLost) {
  Rig rig(keying_speed(0.25));
  ASSERT_TRUE(rig.start_and_open());
  const std::u32string text = U"PARIS PARIS PARIS";
  rig.queue->append(text);
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.sent_of(rig.queue->clear_gen()) >= 2; }));
  rig.wk->go_silent();
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Error>() == 1; }, 15.0));
  EXPECT_EQ(rig.log.of<ev::Error>()[0].text, "WinKeyer " + rig.wk->device() + ": no echo from the chip");
  EXPECT_FALSE(rig.out->ready());
  const std::size_t sent = rig.log.sent_of(rig.queue->clear_gen());
  EXPECT_EQ(rig.queue->buffer().text, text.substr(sent));
}

TEST(WinKeyerOutputFailure, TheTransmitLimitClearsTheChipAndHoldsTheQueue) {
  Rig rig(keying_speed(0.25));
  rig.queue->set_timing(0, 100, 1.0);
  ASSERT_TRUE(rig.start_and_open());
  const std::u32string text = U"PARIS PARIS PARIS PARIS PARIS PARIS";
  rig.queue->append(text);
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Timeout>() == 1; }, 8.0));
  EXPECT_EQ(rig.log.of<ev::Timeout>()[0].limit, 1.0);
  EXPECT_TRUE(rig.queue->held());
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Back>() == 1; }));
  EXPECT_TRUE(rig.wk->wait_for([&] { return Rig::got(*rig.wk, cmd(0x0A)); }, 3s));
  rig.log.wait([] { return false; }, 0.4);
  const std::size_t sent = rig.log.sent_of(rig.queue->clear_gen());
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, text.size());
  EXPECT_EQ(rig.queue->buffer().text, text.substr(sent)) << "the unsent text is back, in order";
  const std::size_t keyed = rig.wk->sent().size();
  rig.log.wait([] { return false; }, 0.4);
  EXPECT_EQ(rig.wk->sent().size(), keyed) << "the chip keys nothing more";
  EXPECT_FALSE(rig.out->busy());
}

// ---- the pot and the test key ----

TEST(WinKeyerOutputDevice, ThePotSetsKeyspark_sSpeedOnlyWhenAskedTo) {
  for (bool pot : {true, false}) {
    SCOPED_TRACE(pot ? "pot" : "no pot");
    WinKeyerSetup setup;
    setup.pot = pot;
    Rig rig(keying_speed(0.01), setup);
    ASSERT_TRUE(rig.start_and_open());
    if (pot) {
      // Asked at open: the emulator's pot stands at 15 above the range's 10 WPM.
      ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::DeviceSpeed>() == 1; }));
      EXPECT_EQ(rig.log.of<ev::DeviceSpeed>()[0].wpm, 25);
    }
    rig.wk->turn_pot(30);
    if (pot) {
      ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::DeviceSpeed>() == 2; }));
      EXPECT_EQ(rig.log.of<ev::DeviceSpeed>()[1].wpm, 40);
    } else {
      rig.log.wait([] { return false; }, 0.5);
      EXPECT_EQ(rig.log.count<ev::DeviceSpeed>(), 0u);
    }
  }
}

TEST(WinKeyerOutputDevice, TheTestKeyIsKeyImmediateAndAHoldPutsItUp) {
  Rig rig;
  ASSERT_TRUE(rig.start_and_open());
  const std::uint64_t g = rig.queue->generation();
  EXPECT_TRUE(rig.out->manual_ptt_on(g).value());
  ASSERT_TRUE(rig.out->manual_key_down(g).value());
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->status().key_down; }, 3s));
  EXPECT_TRUE(rig.out->ptt_on());
  EXPECT_TRUE(rig.out->key_up_safe());
  ASSERT_TRUE(rig.wk->wait_for([&] { return !rig.wk->status().key_down; }, 3s));
  EXPECT_TRUE(rig.out->ptt_off_safe());

  ASSERT_TRUE(rig.out->manual_key_down(g).value());
  ASSERT_TRUE(rig.wk->wait_for([&] { return rig.wk->status().key_down; }, 3s));
  rig.out->hold();
  ASSERT_TRUE(rig.wk->wait_for([&] { return !rig.wk->status().key_down; }, 3s)) << "the hold puts the key up";
  EXPECT_FALSE(rig.out->manual_key_down(g).value()) << "a key-down asked before the hold";
  EXPECT_FALSE(rig.out->manual_ptt_on(g).value());
  rig.log.wait([] { return false; }, 0.2);
  std::vector<HostItem> keying;
  for (const HostItem& i : rig.wk->commands())
    if (i.code == 0x0B) keying.push_back(i);
  EXPECT_EQ(keying, (std::vector<HostItem>{cmd(0x0B, {1}), cmd(0x0B, {0}), cmd(0x0B, {1}), cmd(0x0B, {0})}));
}

}  // namespace
}  // namespace keyspark
