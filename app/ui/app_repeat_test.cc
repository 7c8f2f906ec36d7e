// Shift with an F-key sends its macro again and again; the status line counts down to the next
// round, the macro window marks the macro, and Esc stops it.
#include "ui/app_fixture.h"
#include "ui/key_modifiers.h"
#include "ui/macro_window.h"
#include "ui/status_bar.h"

namespace keyspark::testing {
namespace {

class RepeatAppTest : public AppTest {
 protected:
  /// Keying in virtual time on a recording port, the window's timers on a manual clock.
  void start_repeating_window() {
    auto clock = std::make_shared<VirtualClock>();
    keyer_clock = clock;
    shelf.make = [this, clock](const std::string& name) {
      auto p = std::make_shared<RecordingPort>([clock] { return clock->now(); });
      shelf.ports[name] = p;
      return std::shared_ptr<SerialPort>(p);
    };
    ui_clock = std::make_shared<ManualClock>();
    start({{"port", "/dev/ttyUSB0"},
           {"lpm", 200},
           {"auto_cq_interval_s", 4},
           {"macros", {"CQ {MY_NAME}", "", "", "", "", "", "", "", "", "", "", ""}},
           {"my_name", "BOB"}});
  }
  /// Runs the window, its timers a little on each time, until `done`.
  template <class Done>
  bool run_until(Done done) {
    return pump([&] {
      ui_clock->advance(10);
      return done();
    });
  }
  std::string state() { return label(StatusBar::state_label); }
};

TEST_F(RepeatAppTest, ShiftF1RepeatsTheMacroWithACountdownUntilEsc) {
  start_repeating_window();
  app->toggle_macros();
  ASSERT_NE(app->macro_window(), nullptr);
  const std::string f1_name = std::string(MacroWindow::path) + ".n0";
  const std::string f1_button = std::string(MacroWindow::path) + ".f0";
  const std::string shown_name = label(f1_name.c_str());
  EXPECT_EQ(shown_name.find(MacroWindow::REPEAT_MARK), std::string::npos);

  press("F1", key_modifiers(tk()).shift);
  EXPECT_EQ(editor_text(), "CQ BOB");
  EXPECT_EQ(app->core().repeating_macro(), 0);
  EXPECT_EQ(label(f1_name.c_str()), shown_name + MacroWindow::REPEAT_MARK);
  EXPECT_EQ(tk()({f1_button, "cget", "-relief"}).str(), "sunken");

  // Keyed: the wait for the next round shows in the state cell.
  ASSERT_TRUE(run_until([&] { return state() == "Status: CQ again in 4 s"; })) << state();
  ui_clock->advance(1000);
  EXPECT_EQ(state(), "Status: CQ again in 3 s");
  ui_clock->advance(3000);
  EXPECT_EQ(editor_text(), "CQ BOBCQ BOB") << "the second round";
  expect_editor_matches_buffer();
  ASSERT_TRUE(run_until([&] { return state() == "Status: CQ again in 4 s"; })) << state();

  press("Escape");
  EXPECT_FALSE(app->core().repeating_macro());
  EXPECT_EQ(state(), "Status: Idle");
  EXPECT_EQ(label(f1_name.c_str()), shown_name);
  EXPECT_EQ(tk()({f1_button, "cget", "-relief"}).str(), "raised");
  ui_clock->advance(10'000);
  EXPECT_EQ(editor_text(), "CQ BOBCQ BOB") << "no round after Esc";

  // F1 alone sends once; a repeat stops when another macro is sent, or a key is typed.
  press("F1");
  ASSERT_TRUE(run_until([&] { return !app->core().output().busy() && app->core().queue().pending() == 0; }));
  ui_clock->advance(10'000);
  EXPECT_FALSE(app->core().repeating_macro());
  for (const char* stop : {"F1", "e"}) {
    SCOPED_TRACE(stop);
    press("F1", key_modifiers(tk()).shift);
    ASSERT_EQ(app->core().repeating_macro(), 0);
    press(stop);
    EXPECT_FALSE(app->core().repeating_macro());
    const std::string text = editor_text();
    ASSERT_TRUE(run_until([&] { return !app->core().output().busy() && app->core().queue().pending() == 0; }));
    ui_clock->advance(10'000);
    EXPECT_EQ(editor_text(), text);
  }
}

}  // namespace
}  // namespace keyspark::testing
