// The editing model: only the unsent text is editable, and every edit keeps the keyer's buffer equal
// to the editor's text from the edit start to the end, even while the thread keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "ui/app_fixture.h"

namespace keyspark {
namespace {

using testing::AppTest;

constexpr unsigned kShift = 1, kCtrl = 4;

TEST_F(AppTest, OnlyTheUnsentTextIsEditable) {
  start({{"port", std::string(SIM_PORT)}, {"lpm", 400}});
  type("ab");
  ASSERT_TRUE(pump([&] { return app->editor().processed() == 2; }));
  app->hold();  // nothing pending: the hold ends by itself
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string text;
    bool bell;
  };
  int bells = 0;
  tk()({"rename", "bell", "::ks_real_bell"});
  tk().def("bell", [&](auto) {
    ++bells;
    return tk::Flow::go_on;
  });
  const Case cases[] = {
      {"backspace right after the sent text rings", [&] { press("BackSpace"); }, "AB", true},
      {"delete at the end rings", [&] { press("Delete"); }, "AB", true},
      {"typing with the cursor in the sent text goes to the end",
       [&] {
         tk()({SendEditor::path, "mark", "set", "insert", "1.0"});
         press("c");
       },
       "ABC", false},
      {"a selection over sent and unsent text loses only its unsent part",
       [&] {
         tk()({SendEditor::path, "tag", "add", "sel", "1.0", "end-1c"});
         press("d");
       },
       "ABD", false},
      {"cut of sent text only copies, removes nothing and rings",
       [&] {
         tk()({SendEditor::path, "tag", "remove", "sel", "1.0", "end"});
         tk()({SendEditor::path, "tag", "add", "sel", "1.0", "1.2"});
         press("x", kCtrl);
       },
       "ABD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = bells;
    c.act();
    EXPECT_EQ(editor_text(), c.text);
    EXPECT_EQ(bells > before, c.bell);
    expect_editor_matches_buffer();
  }
  EXPECT_EQ(app->clipboard_text().value_or(""), "AB");
}

TEST_F(AppTest, PasteCleansTheTextAndAsksAboveThreeHundredCharacters) {
  start();
  tk()({"clipboard", "clear"});
  tk()({"clipboard", "append", "--", std::string("a\tb\r\nc")});
  press("v", kCtrl);
  EXPECT_EQ(editor_text(), "A B\nC");
  EXPECT_TRUE(questions.empty());

  tk()({"clipboard", "clear"});
  tk()({"clipboard", "append", "--", std::string(300, 'e')});
  press("Insert", kShift);
  EXPECT_TRUE(questions.empty()) << "300 characters ask nothing";
  tk()({"clipboard", "clear"});
  tk()({"clipboard", "append", "--", std::string(301, 'e')});
  answer = false;
  press("v", kCtrl);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "Paste long text|Paste 301 characters?\n\nAt 60 LPM (12 WPM) that is about 5.0 minutes of transmission.");
  EXPECT_EQ(editor_text().size(), 5u + 300u) << "answered no: nothing pasted";
  tk()({"clipboard", "clear"});
  const std::string before = editor_text();
  press("v", kCtrl);
  EXPECT_EQ(editor_text(), before) << "an empty clipboard pastes nothing";
  expect_editor_matches_buffer();
}

TEST(BreakLongLines, ASpaceAfterALongRunBecomesALineBreakAndNothingElseChanges) {
  const std::size_t L = SOFT_BREAK_CHARS;
  const std::u32string word(L, U'E');
  struct Case {
    const char* what;
    std::u32string text;
    std::size_t run;
    std::u32string expected;
  };
  const Case cases[] = {
      {"short lines stay", U"AB CD\nEF GH", 0, U"AB CD\nEF GH"},
      {"the space after a long run breaks", word + U" AB", 0, word + U"\nAB"},
      {"the run counts the line before the text", U"A B", L, U"A\nB"},
      {"one short of the limit stays", U"A B", L - 2, U"A B"},
      {"a line break of the text starts a new run", U"X\n" + word.substr(1) + U" Y", L, U"X\n" + word.substr(1) + U" Y"},
      {"no space: nothing to break", word + word, 0, word + word},
  };
  for (const Case& c : cases) {
    const std::u32string got = break_long_lines(c.text, c.run);
    EXPECT_EQ(got, c.expected) << c.what;
    ASSERT_EQ(got.size(), c.text.size()) << c.what;
    // Only spaces turn into line breaks, which are keyed alike.
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != c.text[i]) {
        EXPECT_TRUE(c.text[i] == U' ' && got[i] == U'\n') << c.what << " at " << i;
      }
    }
  }
}

TEST_F(AppTest, ALongTextIsShownInLinesOfBoundedLengthAndKeyedTheSame) {
  start();
  std::string words;
  for (int i = 0; words.size() < 5 * SOFT_BREAK_CHARS; ++i) words += "CQ" + std::to_string(i % 10) + " ";
  app->append_text(words);
  // Typed at the end, one key at a time, after a long line.
  type("TEST DE N0CALL ");
  expect_editor_matches_buffer();
  const std::string shown = editor_text();
  std::size_t longest = 0, run = 0;
  std::string flat;
  for (char c : shown) {
    run = c == '\n' ? 0 : run + 1;
    longest = std::max(longest, run);
    flat += c == '\n' ? ' ' : c;
  }
  EXPECT_LE(longest, SOFT_BREAK_CHARS + 8);
  EXPECT_EQ(flat, words + "TEST DE N0CALL ");
}

TEST_F(AppTest, MacrosGoToTheEndAndEmojiAreDropped) {
  start({{"macros", {"TU", "", "", "", "", "", "", "", "", "", "", ""}}});
  type("abc");
  tk()({SendEditor::path, "mark", "set", "insert", "1.1"});
  press("F1");
  EXPECT_EQ(editor_text(), "ABCTU");
  // Characters outside the Basic Multilingual Plane have no Morse sign and count twice in Tk: they
  // are dropped, typed or pasted, and the buffer stays in step.
  app->editor().insert_text("x\U0001F600y");
  tk()({"clipboard", "clear"});
  tk()({"clipboard", "append", "--", "\U0001F4FB!"});
  press("v", kCtrl);
  EXPECT_EQ(editor_text(), "ABCTUXY!");
  EXPECT_EQ(app->core().keyer().buffer().text, U"ABCTUXY!");
  expect_editor_matches_buffer();
}

// Random edits while the transmit thread keys in simulation: after every step the editor's text
// from the edit start equals the keyer's buffer, and nothing is keyed twice or lost.
TEST_F(AppTest, RandomEditsWhileSendingKeepTheBufferInStep) {
  start({{"port", std::string(SIM_PORT)}, {"lpm", 400}, {"max_tx_s", 0}});
  const unsigned seed = 20261215;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* letters[] = {"e", "t", "i", "m", "a", "n", "s", "o"};
  for (int step = 0; step < 400; ++step) {
    const int end = static_cast<int>(utf8_to_u32(editor_text()).size());
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        press(letters[pick(8)]);
        break;
      case 3:
        press("BackSpace");
        break;
      case 4:
        press("Delete");
        break;
      case 5:
        tk()({SendEditor::path, "mark", "set", "insert", "1.0+" + std::to_string(pick(end + 1)) + "c"});
        break;
      case 6: {
        const int a = pick(end + 1), b = pick(end + 1);
        tk()({SendEditor::path, "tag", "remove", "sel", "1.0", "end"});
        tk()({SendEditor::path, "tag", "add", "sel", "1.0+" + std::to_string(std::min(a, b)) + "c",
              "1.0+" + std::to_string(std::max(a, b)) + "c"});
        press(pick(2) ? "x" : "o", pick(2) ? kCtrl : 0);
        break;
      }
      case 7:
        app->append_text("CQ");
        break;
    }
    tk().update();
    expect_editor_matches_buffer("step " + std::to_string(step));
    if (HasFailure()) break;
  }
  // Let everything go out; what was keyed is exactly what the editor shows as sent.
  ASSERT_TRUE(pump([&] { return app->core().keyer().pending() == 0 && !app->core().keyer().busy(); }, 60));
  tk().update();
  EXPECT_EQ(app->editor().processed(), static_cast<long long>(utf8_to_u32(editor_text()).size()));
  EXPECT_EQ(tk()({SendEditor::path, "index", "tx"}).str(), tk()({SendEditor::path, "index", "end-1c"}).str());
}

}  // namespace
}  // namespace keyspark
