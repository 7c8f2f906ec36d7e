#include "keying/devices/hamlib/hamlib_output.h"

#include <hamlib/rig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "morse/alphabet.h"
#include "keying/devices/hamlib/rigctld_test_support.h"
#include "keying/serial_port.h"
#include "morse/timing.h"

namespace keyspark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The events an output posted, drained on the test's thread, each with the time it was taken.
class Recorder {
 public:
  explicit Recorder(EventQueue& q) : q_(q) {}

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (auto e = q_.get_nowait()) add(std::move(*e));
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      if (auto e = q_.get(0.02)) add(std::move(*e));
    }
  }
  void drain() {
    (void)wait([] { return true; });
  }

  template <class T>
  std::vector<T> of() const {
    std::vector<T> v;
    for (const auto& e : all_)
      if (const T* t = std::get_if<T>(&e)) v.push_back(*t);
    return v;
  }
  template <class T>
  std::size_t count() const {
    return of<T>().size();
  }
  /// Events of kind T before the first event of kind U.
  template <class T, class U>
  std::size_t count_before() const {
    std::size_t n = 0;
    for (const auto& e : all_) {
      if (std::holds_alternative<U>(e)) break;
      if (std::holds_alternative<T>(e)) ++n;
    }
    return n;
  }
  /// Seconds between the first and the last ev::Sent.
  double sent_span() const {
    std::optional<Clock::time_point> first, last;
    for (std::size_t i = 0; i < all_.size(); ++i) {
      if (!std::holds_alternative<ev::Sent>(all_[i])) continue;
      if (!first) first = at_[i];
      last = at_[i];
    }
    return first ? std::chrono::duration<double>(*last - *first).count() : 0.0;
  }
  const std::vector<Event>& all() const { return all_; }

 private:
  void add(Event e) {
    all_.push_back(std::move(e));
    at_.push_back(Clock::now());
  }
  EventQueue& q_;
  std::vector<Event> all_;
  std::vector<Clock::time_point> at_;
};

// How rigctld logs a piece it was given: "rigctl(d): b 'currVFO' 'CQ ' '' ''". rigctld 4.5 keeps the
// space that parts the command from its text, 4.6 does not; rigctld comes with the library linked.
std::string piece_head() {
  const bool spaced = std::string(hamlib_version2).find("Hamlib 4.5") != std::string::npos;
  return spaced ? "rigctl(d): b 'currVFO' ' " : "rigctl(d): b 'currVFO' '";
}

// The log line's start for a piece that begins with `text`.
std::string piece_line(const std::string& text) { return piece_head() + text; }

// The texts the dummy rig was given to key, in order, from `from` in rigctld's log.
std::vector<std::string> pieces(const std::string& log, std::size_t from = 0) {
  const std::string head = piece_head();
  const std::string tail = "' '' ''";
  std::vector<std::string> out;
  for (std::size_t p = log.find(head, from); p != std::string::npos; p = log.find(head, p + 1)) {
    const std::size_t b = p + head.size();
    const std::size_t e = log.find(tail, b);
    if (e == std::string::npos) break;
    out.push_back(log.substr(b, e - b));
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) { return std::accumulate(v.begin(), v.end(), std::string()); }

std::size_t occurrences(const std::string& log, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
  return n;
}

// Where each needle is first found in the log, each after the one before; npos once one is missing.
std::vector<std::size_t> in_order(const std::string& log, const std::vector<std::string>& needles) {
  std::vector<std::size_t> at;
  std::size_t from = 0;
  for (const auto& n : needles) {
    const std::size_t p = from == std::string::npos ? std::string::npos : log.find(n, from);
    at.push_back(p);
    from = p == std::string::npos ? p : p + n.size();
  }
  return at;
}

#define EXPECT_IN_ORDER(log, ...)                                                                  \
  do {                                                                                             \
    const std::vector<std::string> needles_{__VA_ARGS__};                                          \
    const auto at_ = in_order(log, needles_);                                                      \
    for (std::size_t i_ = 0; i_ < needles_.size(); ++i_)                                           \
      EXPECT_NE(at_[i_], std::string::npos) << "not found in order: " << needles_[i_];             \
  } while (0)

constexpr const char* kPttOn = "set_ptt ptt=1";
constexpr const char* kPttOff = "set_ptt ptt=0";
constexpr const char* kStop = "rig_stop_morse entered";

std::size_t keyed_letters(std::u32string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char32_t c) {
    return c < 0x80 && !is_word_char(c) && morse_pattern(c).has_value();
  }));
}

class HamlibOutputTest : public RigctldTest {
 protected:
  void TearDown() override {
    if (out_) {
      out_->stop();
      EXPECT_TRUE(out_->join(5.0));
      queue_->set_consumer(nullptr);
      out_.reset();
    }
    RigctldTest::TearDown();
  }
  void make(bool ptt = true) {
    out_ = std::make_unique<HamlibOutput>(events_, queue_,
                                          HamlibSetup{HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0, ptt});
    queue_->set_consumer(out_.get());
    out_->start();
  }
  void make_ready(bool ptt = true) {
    make(ptt);
    ASSERT_TRUE(rec_.wait([&] { return out_->ready(); })) << "the rig did not open";
  }
  std::size_t sent() const { return rec_.count<ev::Sent>(); }
  bool idle() const { return !out_->busy() && !out_->ptt_on(); }
  std::string prefix() const { return "CAT NET rigctl " + rigctld_->address() + ": "; }

  EventQueue events_;
  Recorder rec_{events_};
  std::shared_ptr<TransmitQueue> queue_ = std::make_shared<TransmitQueue>();
  std::unique_ptr<HamlibOutput> out_;
};

TEST_F(HamlibOutputTest, KeysTheTextInPiecesAtTheRigsSpeedInsidePtt) {
  queue_->set_speed(400, 0);  // 80 WPM
  make_ready();
  EXPECT_EQ(out_->label(), "CAT NET rigctl " + rigctld_->address());
  const OutputCaps caps = out_->caps();
  EXPECT_FALSE(caps.times_elements);
  EXPECT_FALSE(caps.confirms_chars);
  EXPECT_TRUE(caps.switches_ptt);
  EXPECT_TRUE(caps.sounds_itself);
  EXPECT_GE(caps.ahead, 24u);

  const std::u32string text = U"CQ CQ DE DL1ABC DL1ABC PSE K";
  queue_->append(text);
  ASSERT_TRUE(rec_.wait([&] { return sent() == text.size() && idle(); })) << sent() << " sent";
  EXPECT_EQ(queue_->pending(), 0u);

  // rigctld logs a request a moment after it answered it.
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));
  const std::string log = rigctld_->log();
  const auto got = pieces(log);
  EXPECT_GE(got.size(), 2u) << "one piece of " << got.front().size() << " characters";
  for (const auto& p : got) EXPECT_LE(p.size(), 24u) << p;
  EXPECT_EQ(joined(got), "CQ CQ DE DL1ABC DL1ABC PSE K");
  EXPECT_IN_ORDER(log, kPttOn, "dummy_set_level called: KEYSPD 80", got.front(), got.back(), kPttOff);
  EXPECT_EQ(occurrences(log, "dummy_set_level called: KEYSPD"), 1u) << "the speed is set once while it stays";
  EXPECT_EQ(occurrences(log, kPttOn), 1u) << "one transmission";

  // Every letter starts before it is sent; nothing went back.
  EXPECT_EQ(rec_.count<ev::Start>(), keyed_letters(text));
  int open = 0;
  for (const auto& e : rec_.all()) {
    if (std::holds_alternative<ev::Start>(e)) {
      EXPECT_EQ(open++, 0) << "a start before the last one was sent";
    }
    if (std::holds_alternative<ev::Sent>(e)) open = 0;
  }
  EXPECT_EQ(rec_.count<ev::Back>(), 0u);
  EXPECT_EQ(rec_.count<ev::Error>(), 0u);
  // Sent at the estimate's pace, not as soon as the rig took the text (a loose bound: half of it).
  const SpeedUnits u = speed_units(400, 0);
  EXPECT_GT(rec_.sent_span(), 0.5 * estimate_seconds(text, u.uc, u.ug));
}

TEST_F(HamlibOutputTest, SpeedMarksSetTheKeyerSpeedBeforeThePieceAfterThem) {
  queue_->set_speed(200, 0);  // 40 WPM
  make_ready(false);
  const std::u32string text = U"CQ \u2191\u2191TEST \u21E3K";  // +2 +2, then -1 WPM
  queue_->append(text);
  ASSERT_TRUE(rec_.wait([&] { return sent() == text.size() && idle(); })) << sent() << " sent";

  const std::string log = rigctld_->log();
  EXPECT_EQ(pieces(log), (std::vector<std::string>{"CQ ", "TEST ", "K"}));
  EXPECT_IN_ORDER(log, "KEYSPD 40", piece_line("CQ '"), "KEYSPD 44", piece_line("TEST '"), "KEYSPD 43",
                  piece_line("K'"));
  EXPECT_EQ(queue_->mark_wpm(), 3);
  EXPECT_EQ(occurrences(log, "set_ptt"), 0u) << "PTT by CAT is off";
}

TEST_F(HamlibOutputTest, HoldStopsTheRigAndPutsBackWhatWasNotSent) {
  queue_->set_speed(100, 0);  // 20 WPM: a piece of PARIS is 3 s
  make_ready();
  const std::u32string text = U"PARIS PARIS PARIS";
  queue_->append(text);
  ASSERT_TRUE(rec_.wait([&] { return sent() >= 2; }));
  out_->hold();
  ASSERT_TRUE(rec_.wait([&] { return rec_.count<ev::Back>() == 1; }));
  const std::size_t sent_at_hold = rec_.count_before<ev::Sent, ev::Back>();
  EXPECT_LT(sent_at_hold, text.size());
  // The characters of the piece not yet sent are in front of the queue again, in their order.
  EXPECT_TRUE(queue_->held());
  EXPECT_EQ(queue_->buffer().text, text.substr(sent_at_hold));
  EXPECT_EQ(queue_->buffer().taken, sent_at_hold);
  EXPECT_TRUE(idle());

  ASSERT_TRUE(rigctld_->log_shows(kStop)) << "no stop_morse";
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));
  std::string log = rigctld_->log();
  const std::size_t stop_at = log.find(kStop);
  EXPECT_IN_ORDER(log, kPttOn, kStop, kPttOff);
  // Hamlib 4.5's dummy rig refuses the stop, 4.6's stops: either way nothing else is made of it.
  EXPECT_EQ(rec_.count<ev::Error>(), 0u);
  std::this_thread::sleep_for(300ms);
  rec_.drain();
  EXPECT_EQ(sent(), sent_at_hold) << "sent on after the hold";

  // Resumed, the text goes on from the first character put back.
  out_->resume();
  ASSERT_TRUE(rec_.wait([&] { return sent() == text.size() && idle(); })) << sent() << " sent";
  log = rigctld_->log();
  EXPECT_EQ(joined(pieces(log, stop_at)), std::string("PARIS PARIS PARIS").substr(sent_at_hold));
  EXPECT_EQ(occurrences(log, kPttOn), 2u);
}

TEST_F(HamlibOutputTest, ClearStopsTheRigAndDropsTheText) {
  queue_->set_speed(100, 0);
  make_ready();
  queue_->append(U"PARIS PARIS PARIS");
  ASSERT_TRUE(rec_.wait([&] { return sent() >= 2; }));
  const std::uint64_t cg = queue_->clear_gen();
  out_->clear();
  ASSERT_TRUE(rec_.wait([&] { return rec_.count<ev::Back>() == 1; }));
  EXPECT_EQ(rec_.of<ev::Back>().front().cg, cg) << "what went back belongs to the text cleared";
  EXPECT_EQ(queue_->pending(), 0u);
  EXPECT_FALSE(queue_->held());
  EXPECT_TRUE(idle());
  EXPECT_TRUE(rigctld_->log_shows(kStop));
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));
  const std::size_t pieces_at_clear = pieces(rigctld_->log()).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pieces(rigctld_->log()).size(), pieces_at_clear);

  // The next text goes out whole, in the new clear generation.
  queue_->append(U"TEST");
  const auto sent_now = [&] {
    const auto s = rec_.of<ev::Sent>();
    return std::count_if(s.begin(), s.end(), [&](const ev::Sent& e) { return e.cg == queue_->clear_gen(); });
  };
  ASSERT_TRUE(rec_.wait([&] { return sent_now() == 4 && idle(); }));
  EXPECT_EQ(pieces(rigctld_->log()).back(), "TEST");
}

TEST_F(HamlibOutputTest, TheTransmitLimitStopsTheRigHoldsTheQueueAndKeepsTheText) {
  queue_->set_speed(100, 0);
  queue_->set_timing(0, 300, 1.0);  // 1 s, inside the first 3 s piece
  make_ready();
  const std::u32string text = U"PARIS PARIS PARIS";
  queue_->append(text);
  ASSERT_TRUE(rec_.wait([&] { return rec_.count<ev::Timeout>() == 1; }));
  EXPECT_EQ(rec_.of<ev::Timeout>().front().limit, 1.0);
  EXPECT_EQ((rec_.count_before<ev::Back, ev::Timeout>()), 1u) << "the text goes back before the timeout is told";
  const std::size_t sent_at_limit = rec_.count_before<ev::Sent, ev::Back>();
  EXPECT_GT(sent_at_limit, 0u);
  EXPECT_LT(sent_at_limit, 5u) << "not stopped inside the first piece";
  EXPECT_TRUE(queue_->held());
  EXPECT_EQ(queue_->buffer().text, text.substr(sent_at_limit));
  EXPECT_TRUE(idle());
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));
  EXPECT_IN_ORDER(rigctld_->log(), kPttOn, piece_line("PARIS"), kStop, kPttOff);
}

TEST_F(HamlibOutputTest, ALostRigIsReportedTheTextKeptAndTheRigOpenedAgain) {
  queue_->set_speed(200, 0);
  make_ready();
  const std::uint64_t gen_open = out_->port_generation();
  const std::u32string text = U"PARIS PARIS PARIS PARIS PARIS";
  queue_->append(text);
  ASSERT_TRUE(rec_.wait([&] { return sent() >= 1; }));
  rigctld_->stop();

  // Found at one of the next requests; the text not yet sent stays.
  ASSERT_TRUE(rec_.wait([&] { return rec_.count<ev::Error>() == 1; }, 60s)) << "no error";
  const ev::Error err = rec_.of<ev::Error>().front();
  EXPECT_EQ(err.text.rfind(prefix(), 0), 0u) << err.text;
  EXPECT_GT(err.text.size(), prefix().size()) << "no reason given";
  ASSERT_TRUE(err.port_gen.has_value());
  EXPECT_EQ(*err.port_gen, out_->port_generation());
  EXPECT_NE(*err.port_gen, gen_open);
  EXPECT_EQ(err.lost, LostPort::keying);
  EXPECT_FALSE(out_->ready());
  EXPECT_FALSE(out_->busy());
  const std::size_t sent_at_loss = sent();
  EXPECT_GT(queue_->pending(), 0u);
  EXPECT_EQ(queue_->pending() + sent_at_loss, text.size());
  EXPECT_EQ(queue_->buffer().text, text.substr(sent_at_loss));

  // Back again: opened quietly, with a new port generation, and the text goes on.
  const std::size_t log_at_restart = rigctld_->log().size();
  ASSERT_TRUE(rigctld_->restart());
  ASSERT_TRUE(rec_.wait([&] { return out_->ready(); }, 30s)) << "not opened again";
  EXPECT_GT(out_->port_generation(), *err.port_gen);
  ASSERT_TRUE(rec_.wait([&] { return sent() == text.size() && idle(); }, 30s)) << sent() << " sent";
  EXPECT_EQ(rec_.count<ev::Error>(), 1u) << "the reopen is quiet";
  const std::string log = rigctld_->log();
  EXPECT_EQ(joined(pieces(log, log_at_restart)), std::string("PARIS PARIS PARIS PARIS PARIS").substr(sent_at_loss));
}

TEST_F(HamlibOutputTest, ARigThatCannotBeOpenedIsReportedOnceAndOpenedQuietlyWhenItAnswers) {
  rigctld_->stop();
  make();
  ASSERT_TRUE(rec_.wait([&] { return rec_.count<ev::Error>() == 1; }, 30s));
  const ev::Error err = rec_.of<ev::Error>().front();
  EXPECT_EQ(err.text.rfind(prefix(), 0), 0u) << err.text;
  EXPECT_EQ(err.text.find(rigctld_->address(), prefix().size()), std::string::npos)
      << "the device named twice: " << err.text;
  EXPECT_EQ(err.port_gen, out_->port_generation());
  EXPECT_FALSE(out_->ready());

  queue_->append(U"TEST");
  std::this_thread::sleep_for(std::chrono::duration<double>(CAT_REOPEN_INTERVAL_S + 0.5));
  rec_.drain();
  EXPECT_EQ(rec_.count<ev::Error>(), 1u) << "a failed reopen is quiet";
  EXPECT_EQ(queue_->pending(), 4u);

  ASSERT_TRUE(rigctld_->restart());
  ASSERT_TRUE(rec_.wait([&] { return sent() == 4 && idle(); }, 30s)) << sent() << " sent";
  EXPECT_EQ(rec_.count<ev::Error>(), 1u);
  EXPECT_GT(out_->port_generation(), *err.port_gen);
  EXPECT_EQ(pieces(rigctld_->log()), (std::vector<std::string>{"TEST"}));
}

// A rig left in another mode: told plainly, once, the text kept and the mode left to the operator;
// switched to CW and resumed, the text goes out.
TEST_F(HamlibOutputTest, ARigNotInCwModeIsToldTheTextKeptUntilTheOperatorSwitchesIt) {
#ifdef _WIN32
  // rigctld.exe under wine leaves a second client's mode change unanswered for seconds, so the
  // rig cannot be put out of CW mode from here; the check itself is the same code as on Linux.
  GTEST_SKIP() << "rigctld under wine does not answer a second client in time";
#endif
  ASSERT_EQ(rigctld_->set_mode("USB"), std::nullopt);
  queue_->set_speed(200, 0);
  make_ready();
  const std::uint64_t gen = out_->port_generation();
  queue_->append(U"TEST");
  ASSERT_TRUE(rec_.wait([&] { return rec_.count<ev::Error>() == 1 && idle(); }));
  const ev::Error err = rec_.of<ev::Error>().front();
  EXPECT_EQ(err.text, prefix() + "the radio is not in CW mode");
  EXPECT_FALSE(err.port_gen.has_value()) << "a refusal, not a lost rig";
  EXPECT_EQ(out_->port_generation(), gen);
  EXPECT_TRUE(out_->ready());
  EXPECT_EQ(queue_->buffer().text, U"TEST");
  EXPECT_EQ(sent(), 0u);
  // Not tried again and again, nor told again, while nothing changes.
  std::this_thread::sleep_for(500ms);
  rec_.drain();
  EXPECT_EQ(rec_.count<ev::Error>(), 1u);
  std::string mode;
  for (int i = 0; i < 50 && mode.find("RPRT") == std::string::npos; ++i) {
    mode = testing::tcp_request(rigctld_->port(), "+m\n", 5s);  // asked again if dropped at once
    if (mode.find("RPRT") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(mode.find("Mode: USB"), std::string::npos) << "the mode was switched: " << mode;

  ASSERT_EQ(rigctld_->set_mode("CW"), std::nullopt);
  out_->resume();
  ASSERT_TRUE(rec_.wait([&] { return sent() == 4 && idle(); })) << sent() << " sent";
  EXPECT_EQ(pieces(rigctld_->log()), (std::vector<std::string>{"TEST"}));
  EXPECT_EQ(rec_.count<ev::Error>(), 1u);
}

TEST_F(HamlibOutputTest, TheTestKeySwitchesPttByCatAndCannotKeyDown) {
  make_ready();
  const std::uint64_t g = queue_->generation();
  const Result<bool> down = out_->manual_key_down(g);
  EXPECT_FALSE(down.ok()) << "a key-down by hand";
  EXPECT_EQ(down.error(), "This radio's CAT keyer cannot key down by hand");
  EXPECT_TRUE(out_->key_up_safe());

  EXPECT_TRUE(out_->manual_ptt_on(g).value());
  EXPECT_TRUE(out_->ptt_on());
  EXPECT_TRUE(rigctld_->log_shows(kPttOn));
  EXPECT_TRUE(out_->ptt_off_safe());
  EXPECT_FALSE(out_->ptt_on());
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));

  // A hold since the generation was read: nothing is switched.
  out_->hold();
  EXPECT_FALSE(out_->manual_ptt_on(g).value());
  EXPECT_FALSE(out_->manual_key_down(g).value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(occurrences(rigctld_->log(), kPttOn), 1u);
  rec_.drain();
  EXPECT_EQ(rec_.count<ev::Error>(), 0u);
}

TEST(HamlibOutput, NamesTheRigByHamlibsModelNameAndTheDevice) {
  const auto models = hamlib_models();
  const auto ic7300 =
      std::find_if(models.begin(), models.end(), [](const HamlibModel& m) { return m.model == "IC-7300"; });
  ASSERT_NE(ic7300, models.end());
  EXPECT_EQ(cat_label({ic7300->id, "/dev/ttyUSB1", 0, true}), "CAT IC-7300 /dev/ttyUSB1");
  EXPECT_EQ(cat_label({987654, "/dev/ttyUSB1", 0, true}), "CAT model 987654 /dev/ttyUSB1");
}

}  // namespace
}  // namespace keyspark
