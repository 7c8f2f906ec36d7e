// Editing the pending text while the transmit thread takes from it: one splice against a view,
// refused when the thread or anyone else has moved on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morse/alphabet.h"
#include "keyer.h"
#include "test_doubles.h"
#include "morse/timing.h"

namespace keyspark {
namespace {

using testing::GatedPort;
using testing::RecordingPort;
using testing::VirtualClock;

constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

void expect_estimate_of_buffer(const Keyer& k, const std::string& where) {
  const KeyerTiming t = k.timing();
  EXPECT_EQ(k.pending_seconds(), estimate_seconds(k.buffer().text, t.uc, t.ug)) << where;
}

TEST(KeyerSplice, AppliesAnEditAgainstTheCurrentView) {
  struct Case {
    const char* name;
    std::size_t offset, removed;
    std::u32string inserted;
    bool ok;
    std::u32string after;
  };
  const Case cases[] = {
      {"insert at the front", 0, 0, U"VVV ", true, U"VVV CQ DE N0CALL"},
      {"insert in the middle", 2, 0, U" CQ", true, U"CQ CQ DE N0CALL"},
      {"insert at the end", 12, 0, U" <AR>", true, U"CQ DE N0CALL <AR>"},
      {"delete at the front", 0, 3, U"", true, U"DE N0CALL"},
      {"delete in the middle", 5, 1, U"", true, U"CQ DEN0CALL"},
      {"delete to the end", 5, 7, U"", true, U"CQ DE"},
      {"replace", 6, 6, U"DL1ABC", true, U"CQ DE DL1ABC"},
      {"replace everything", 0, 12, U"<SK>", true, U"<SK>"},
      {"nothing", 4, 0, U"", true, U"CQ DE N0CALL"},
      {"offset past the end", 13, 0, U"X", false, U"CQ DE N0CALL"},
      {"removing past the end", 10, 3, U"", false, U"CQ DE N0CALL"},
      {"offset that overflows", kHuge, 0, U"X", false, U"CQ DE N0CALL"},
      {"length that overflows", 1, kHuge, U"", false, U"CQ DE N0CALL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue q;
    Keyer k(q);
    k.append(U"CQ DE N0CALL");
    const BufferView v = k.view();
    EXPECT_EQ(v.size, 12u);
    EXPECT_EQ(k.splice(v.version, c.offset, c.removed, c.inserted), c.ok);
    EXPECT_EQ(k.buffer().text, c.after);
    EXPECT_EQ(k.pending(), c.after.size());
    const bool changed = c.after != U"CQ DE N0CALL";
    EXPECT_EQ(k.view().version != v.version, changed) << "the version moves with every change, and only then";
    EXPECT_EQ(k.view().size, c.after.size());
    expect_estimate_of_buffer(k, c.name);
  }
}

template <class Pred>
bool wait_until(Pred pred, double timeout = 10.0) {
  const double end = testing::steady_now() + timeout;
  while (!pred()) {
    if (testing::steady_now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

/// A keyer holding "TEST" whose port can stop the transmit thread inside its first key-down.
struct SpliceRig {
  EventQueue events;
  std::shared_ptr<GatedPort> port = std::make_shared<GatedPort>();
  Keyer keyer{events, std::make_shared<VirtualClock>()};
  BufferView stale;

  SpliceRig() {
    keyer.set_timing(0, 0, 0);
    keyer.set_port(port, Line::rts, false, nullptr, Line::dtr, false, false);
    keyer.append(U"TEST");
  }
  ~SpliceRig() {
    port->release(false);
    keyer.stop();
    EXPECT_TRUE(keyer.join(10.0));
  }
  /// Starts the thread and lets it take T and stop inside T's key-down, in the port's driver.
  void take_first() {
    port->arm();
    keyer.start();
    ASSERT_TRUE(port->wait_blocked());
  }
};

// A view read before any change of the buffer or of the taken count no longer fits: the splice is
// refused and leaves everything as the change left it.
TEST(KeyerSplice, RefusedAfterEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(SpliceRig&)> change;
    std::u32string after;
    std::size_t taken_after;
  };
  const Case cases[] = {
      {"append", [](SpliceRig& r) { r.keyer.append(U"!"); }, U"TEST!", 0},
      {"another edit", [](SpliceRig& r) { ASSERT_TRUE(r.keyer.splice(r.keyer.view().version, 0, 1, U"B")); },
       U"BEST", 0},
      {"clear", [](SpliceRig& r) { r.keyer.clear(); }, U"", 0},
      {"the thread took a character", [](SpliceRig& r) { r.take_first(); }, U"EST", 1},
      {"the thread put a character back",
       [](SpliceRig& r) {
         // The editor's view is read while T is out; a hold then sends T back to the front.
         ASSERT_NO_FATAL_FAILURE(r.take_first());
         r.stale = r.keyer.view();
         std::thread ui([&] { r.keyer.hold(); });
         ASSERT_TRUE(wait_until([&] { return r.keyer.held(); }));
         r.port->release(false);
         ui.join();
         ASSERT_TRUE(wait_until([&] { return r.keyer.view().taken == 0; }));
       },
       U"TEST", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpliceRig r;
    r.stale = r.keyer.view();
    ASSERT_NO_FATAL_FAILURE(c.change(r));
    EXPECT_FALSE(r.keyer.splice(r.stale.version, 0, 0, U"X"));
    const KeyerBuffer b = r.keyer.buffer();
    EXPECT_EQ(b.text, c.after);
    EXPECT_EQ(b.taken, c.taken_after);
    expect_estimate_of_buffer(r.keyer, c.name);
    // A fresh view fits.
    const BufferView fresh = r.keyer.view();
    EXPECT_EQ(fresh.taken, c.taken_after);
    EXPECT_EQ(fresh.size, c.after.size());
    EXPECT_EQ(fresh.clear_gen, r.keyer.clear_gen());
    EXPECT_TRUE(r.keyer.splice(fresh.version, fresh.size, 0, U"X"));
    EXPECT_EQ(r.keyer.buffer().text, c.after + U"X");
  }
}

/// Virtual time that still takes a little real time per wait, so that the transmit thread keys at
/// about the pace at which an editor can splice.
class ThrottledClock : public VirtualClock {
 public:
  void pause(ThreadEvent& abort, double rem) override {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    VirtualClock::pause(abort, rem);
  }
};

// The editor splices at random while the transmit thread keys in fast virtual time. Whatever the
// interleaving, the letters keyed and the text left are exactly the text the editor meant, and the
// estimate stays that of the text left.
TEST(KeyerSplice, EditsWhileTheThreadKeysLoseAndDoubleNothing) {
  const unsigned seed = 1861;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  const std::u32string alphabet = U"ETAIMNSOKR  ";
  auto random_text = [&](std::size_t len) {
    std::u32string s(len, U' ');
    for (auto& ch : s) ch = alphabet[pick(alphabet.size() - 1)];
    return s;
  };

  EventQueue events;
  auto clock = std::make_shared<ThrottledClock>();
  auto port = std::make_shared<RecordingPort>([clock] { return clock->now(); });
  Keyer keyer(events, clock);
  keyer.set_timing(0, 0, 0);
  keyer.set_port(port, Line::rts, false, nullptr, Line::dtr, false, false);
  const KeyerTiming timing = keyer.timing();
  // Everything sent since the start, then everything still to send, as the editor meant it.
  std::u32string intended = random_text(2000);
  keyer.append(intended);
  keyer.start();

  std::size_t accepted = 0, refused = 0, estimates = 0;
  for (int attempt = 0; attempt < 20000 && keyer.pending() > 0; ++attempt) {
    const BufferView v = keyer.view();
    // Half the edits right behind the character being keyed, where the thread takes the next one.
    const std::size_t offset = pick(1) ? pick(std::min<std::size_t>(2, v.size)) : pick(v.size);
    const std::size_t removed = pick(std::min<std::size_t>(3, v.size - offset));
    const std::u32string inserted = random_text(pick(3));
    // The editor takes a while to compute its edit, time in which the thread may take a character.
    for (std::size_t i = pick(40); i > 0; --i) std::this_thread::yield();
    if (keyer.splice(v.version, offset, removed, inserted)) {
      intended.replace(v.taken + offset, removed, inserted);
      ++accepted;
    } else {
      ++refused;
    }
    if (attempt % 8 == 0) {
      const BufferView before = keyer.view();
      const KeyerBuffer b = keyer.buffer();
      const double seconds = keyer.pending_seconds();
      ASSERT_LE(b.taken, intended.size());
      ASSERT_TRUE(b.text == intended.substr(b.taken)) << "the buffer differs from the text meant, attempt " << attempt;
      if (keyer.view().version == before.version) {  // nothing changed between the two reads
        ++estimates;
        ASSERT_EQ(seconds, estimate_seconds(b.text, timing.uc, timing.ug)) << "attempt " << attempt;
      }
    }
  }
  std::printf("%zu splices applied, %zu refused, %zu estimates compared\n", accepted, refused, estimates);
  ASSERT_TRUE(wait_until([&] { return keyer.pending() == 0 && !keyer.busy(); }, 60.0));
  keyer.stop();
  ASSERT_TRUE(keyer.join(10.0));

  std::size_t sent = 0, back = 0;
  while (auto e = events.get_nowait()) {
    sent += std::holds_alternative<ev::Sent>(*e);
    back += std::holds_alternative<ev::Back>(*e);
  }
  EXPECT_EQ(back, 0u);
  EXPECT_EQ(sent, intended.size()) << "every character taken once and reported once";
  EXPECT_EQ(keyer.view().taken, intended.size());
  EXPECT_EQ(keyer.pending_seconds(), 0.0);
  std::u32string letters;
  for (char32_t ch : intended)
    if (!is_word_char(ch)) letters += ch;
  EXPECT_TRUE(testing::decode_letters(port->changes_of("RTS"), timing.uc) == letters) << "the keyed letters differ from the text";
}

}  // namespace
}  // namespace keyspark
