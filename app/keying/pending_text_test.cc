// The pending text keeps its estimate equal to a count from scratch through every kind of change.
#include "pending_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace keyspark {
namespace {

void expect_counted_from_scratch(const PendingText& p, const std::string& where) {
  const EstimateUnits want = estimate_units(p.text());
  EXPECT_EQ(p.units().uc, want.uc) << where;
  EXPECT_EQ(p.units().ug, want.ug) << where;
}

// Changes whose effect reaches past the changed characters: a bracket or a word gap taken away,
// put in or taken from the front changes how the letters after it count.
TEST(PendingText, ChangesThatRecountTheirNeighbours) {
  struct Case {
    const char* name;
    std::u32string text;
    std::size_t offset, removed;
    std::u32string inserted;
    std::u32string after;
  };
  const Case cases[] = {
      {"open a run before letters", U"SK E", 0, 0, U"<", U"<SK E"},
      {"close a run early", U"<SOS>", 2, 0, U">", U"<S>OS>"},
      {"remove the opening bracket", U"<SOS> E", 0, 1, U"", U"SOS> E"},
      {"remove the word gap between a run and a letter", U"<SK> E", 4, 1, U"", U"<SK>E"},
      {"join two words", U"E E", 1, 1, U"", U"EE"},
      {"split a word", U"EE", 1, 0, U" ", U"E E"},
      {"a letter before a word gap", U"# E", 0, 1, U"T", U"T E"},
      {"replace a run by plain text", U"A<BT>C", 1, 4, U"BT", U"ABTC"},
      {"insert at the end, inside an open run", U"<S", 2, 0, U"OS", U"<SOS"},
      {"everything", U"<SK> E\nT", 0, 8, U"", U""},
  };
  for (const auto& c : cases) {
    PendingText p;
    p.append(c.text);
    ASSERT_TRUE(p.splice(c.offset, c.removed, c.inserted)) << c.name;
    EXPECT_EQ(p.text(), c.after) << c.name;
    expect_counted_from_scratch(p, c.name);
  }
  // Taken from the front one by one: each opening bracket and letter leaves the rest counted as a
  // text of its own.
  PendingText p;
  p.append(U"<SK> E<AR>EE ");
  while (!p.empty()) {
    const char32_t ch = p.take_front();
    expect_counted_from_scratch(p, "after taking " + std::to_string(static_cast<int>(ch)));
    if (ch == U'<') {
      p.put_front(ch);
      expect_counted_from_scratch(p, "bracket put back");
      p.take_front();
    }
  }
  EXPECT_EQ(p.units(), EstimateUnits{});
}

TEST(PendingText, SpliceOutsideTheTextChangesNothing) {
  constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
  const std::pair<std::size_t, std::size_t> ranges[] = {{7, 0}, {5, 2}, {0, 7}, {huge, 0}, {1, huge}, {huge, huge}};
  for (const auto& [offset, removed] : ranges) {
    PendingText p;
    p.append(U"<SK> E");
    const EstimateUnits before = p.units();
    EXPECT_FALSE(p.splice(offset, removed, U"X")) << offset << "+" << removed;
    EXPECT_EQ(p.text(), U"<SK> E");
    EXPECT_EQ(p.units(), before);
  }
}

// Random changes of every kind against a plain string: the text and its units stay what a count
// from scratch gives.
TEST(PendingText, RandomChangesKeepTheTextAndItsCount) {
  const unsigned seed = 4711;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::u32string alphabet = U"ETSK05?  \n<<>>#a";
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  auto random_text = [&](std::size_t max_len) {
    std::u32string s(pick(max_len), U' ');
    for (auto& ch : s) ch = alphabet[pick(alphabet.size() - 1)];
    return s;
  };
  PendingText p;
  std::u32string model;
  for (int step = 0; step < 20000; ++step) {
    const std::string where = "step " + std::to_string(step);
    switch (pick(9)) {
      case 0:
      case 1: {
        const std::u32string s = random_text(4);
        p.append(s);
        model += s;
        break;
      }
      case 2:
      case 3:
        if (!model.empty()) {
          ASSERT_EQ(p.take_front(), model.front()) << where;
          model.erase(0, 1);
        }
        break;
      case 4: {
        const char32_t ch = alphabet[pick(alphabet.size() - 1)];
        p.put_front(ch);
        model.insert(model.begin(), ch);
        break;
      }
      case 5:
        if (pick(20) == 0) {
          p.clear();
          model.clear();
        }
        break;
      default: {
        const std::size_t offset = pick(model.size());
        const std::size_t removed = pick(std::min<std::size_t>(4, model.size() - offset));
        const std::u32string s = random_text(4);
        ASSERT_TRUE(p.splice(offset, removed, s)) << where;
        model.replace(offset, removed, s);
      }
    }
    ASSERT_EQ(p.text(), model) << where;
    ASSERT_EQ(p.size(), model.size()) << where;
    const EstimateUnits want = estimate_units(model);
    ASSERT_EQ(p.units().uc, want.uc) << where;
    ASSERT_EQ(p.units().ug, want.ug) << where;
  }
}

}  // namespace
}  // namespace keyspark
