#include "macros/qso_actions.h"

#include <gtest/gtest.h>

#include <vector>

namespace keyspark {
namespace {

/// Stands in for the main window and writes down every call the commands make.
class RecordingWindow : public QsoWindow {
 public:
  QsoValues entries;
  std::optional<std::string> clipboard;
  bool on_hold = false;
  std::vector<std::string> calls;

  QsoValues qso_values() const override { return entries; }
  void set_qso_entry(std::string_view key, std::string_view text) override {
    entries[std::string(key)] = text;
    calls.push_back("set " + std::string(key) + "=" + std::string(text));
  }
  void clear_qso_entries() override {
    entries.clear();
    calls.emplace_back("clear");
  }
  std::optional<std::string> clipboard_text() override { return clipboard; }
  void append_text(std::string_view text) override { calls.push_back("append " + std::string(text)); }
  bool held() const override { return on_hold; }
  void resume() override {
    on_hold = false;
    calls.emplace_back("resume");
  }
  void focus_text() override { calls.emplace_back("focus"); }
  void bell() override { calls.emplace_back("bell"); }
  void save_soon() override { calls.emplace_back("save_soon"); }
  void update_status() override { calls.emplace_back("update_status"); }
  void toast(std::string_view text, bool error) override {
    calls.push_back(std::string(error ? "error " : "toast ") + std::string(text));
  }
};

using Calls = std::vector<std::string>;

class QsoActionsTest : public ::testing::Test {
 protected:
  RecordingWindow win;
  SettingsRecord settings;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  QsoActions actions{win, settings, events};
};

TEST_F(QsoActionsTest, MacroIsExpandedAppendedAndEndsHold) {
  win.on_hold = true;
  win.entries["call"] = "oe1abc";
  actions.send_macro(2);
  EXPECT_EQ(win.calls, (Calls{"append oe1abc DE N0CALL PSE K ", "resume", "focus"}));
}

TEST_F(QsoActionsTest, MacroThatExpandsToNothingKeepsHold) {
  win.on_hold = true;
  settings.set(setting::MACROS, 11, "{CALL} ");
  actions.send_macro(11);
  EXPECT_EQ(win.calls, (Calls{"focus"}));
  EXPECT_TRUE(win.on_hold);
}

TEST_F(QsoActionsTest, SendFieldAddsOneBlankOrRingsForAnEmptyField) {
  actions.send_field("rst");
  win.on_hold = true;
  actions.send_field("call");
  EXPECT_EQ(win.calls, (Calls{"append 599 ", "focus", "bell", "focus"}));
  EXPECT_TRUE(win.on_hold);
}

TEST_F(QsoActionsTest, PasteTakesTheFirstNonEmptyLineSqueezed) {
  const std::string sixty_umlauts = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "Ä";
    return s;
  }();
  struct Case {
    std::optional<std::string> clipboard;
    Calls want;
  };
  const std::vector<Case> cases = {
      {"\r\n  \r\n  dl1abc \t  Peter \r\n\r\nsecond line", {"set name=dl1abc Peter", "focus"}},
      {std::string(60, 'X'), {"set name=" + std::string(40, 'X'), "focus"}},
      {sixty_umlauts, {"set name=" + sixty_umlauts.substr(0, 80), "focus"}},
      {" \r\n\t\r", {"bell"}},
      {std::nullopt, {"bell"}},
  };
  for (const Case& c : cases) {
    win.calls.clear();
    win.clipboard = c.clipboard;
    actions.paste_field("name");
    EXPECT_EQ(win.calls, c.want) << c.clipboard.value_or("(no text)");
  }
}

TEST_F(QsoActionsTest, NewQsoClearsAndCountsUpToTheLimit) {
  win.entries["call"] = "DL1XY";
  settings.set(setting::SERIAL, 41);
  actions.new_qso();
  EXPECT_EQ(settings.get(setting::SERIAL), 42);
  EXPECT_TRUE(win.entries.empty());
  EXPECT_EQ(win.calls, (Calls{"clear", "save_soon", "update_status", "focus"}));

  settings.set(setting::SERIAL, spec(setting::SERIAL).hi);
  actions.new_qso();
  EXPECT_EQ(settings.get(setting::SERIAL), 99999);
}

TEST_F(QsoActionsTest, LogWithoutCallToastsAndSendsNothing) {
  win.entries["call"] = "";
  actions.log_qso();
  EXPECT_EQ(win.calls, (Calls{"error Log: no call in the call field.", "focus"}));
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(QsoActionsTest, MacroTakesTheStationTextsAndTheSerialOfTheRecord) {
  settings.set(setting::MACROS, 4, "{MY_NAME} NR {nr} {CALL} ");
  ASSERT_TRUE(settings.set(setting::MY_NAME, "ANNA"));
  settings.set(setting::SERIAL, 7);
  settings.set(setting::CUT_NUMBERS, true);
  win.entries["call"] = "dl1abc";
  actions.send_macro(4);
  EXPECT_EQ(win.calls, (Calls{"append ANNA NR TT7 dl1abc ", "focus"}));
  EXPECT_EQ(actions.nr_text(), "TT7");
}

TEST_F(QsoActionsTest, UnansweredLogNamesTheRecordsPort) {
  settings.set(setting::LOG_RC_PORT, 2237);
  actions._logged("DL1ABC", std::nullopt, std::nullopt);
  EXPECT_EQ(win.calls, (Calls{"error Log4OM did not answer.\nIs Log4OM running, remote control on port 2237?"}));
}

}  // namespace
}  // namespace keyspark
