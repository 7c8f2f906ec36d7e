// The keying check opened from Setup, on a keyer that keys a port whose every switch takes 3 ms:
// the figures, the scale of a dot, the advice when that is too slow for the speed, and the toast.
#include "ui/keying_check_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ui/app_fixture.h"

namespace keyspark {
namespace {

using testing::AppTest;
using testing::RecordingPort;

/// An adapter that delivers each line change 3 ms late, in real time.
class SlowAdapter : public RecordingPort {
 public:
  void set_rts(bool level) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    RecordingPort::set_rts(level);
  }
  void set_dtr(bool level) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    RecordingPort::set_dtr(level);
  }
};

class KeyingCheckTest : public AppTest {
 protected:
  void start_slow(int wpm, const std::string& style = "light") {
    shelf.make = [](const std::string&) { return std::shared_ptr<SerialPort>(std::make_shared<SlowAdapter>()); };
    start({{"port", "/dev/ttyUSB7"}, {"lpm", wpm * 5}, {"style", style}});
  }
  /// Sends `text` and waits until the keyer has finished it.
  void send(std::string_view text) {
    type(text);
    EXPECT_TRUE(pump([&] { return app->core().keyer().pending() == 0 && !app->core().keyer().busy(); }, 30.0));
  }
  void open_check() {
    app->open_setup();
    ASSERT_TRUE(app->setup_dialog());
    tk()({SetupDialog::check_button, "invoke"});
    ASSERT_TRUE(app->keying_check_window());
  }
  /// Runs the event loop until the window's figures count `n` switches.
  bool shows(std::size_t n) {
    return pump([&] {
      return label(KeyingCheckWindow::delay_label).find("(" + std::to_string(n) + " switches)") != std::string::npos;
    });
  }
  std::vector<std::string> toasts_over_check() {
    std::vector<std::string> out;
    for (const tk::Obj& w : tk()({"winfo", "children", KeyingCheckWindow::path}).items()) {
      if (w.str().find(".ks_toast") != std::string::npos) out.push_back(tk()({w.str() + ".msg", "cget", "-text"}).str());
    }
    return out;
  }
};

TEST_F(KeyingCheckTest, OpensFromSetupAndShowsTheFiguresAndTheScaleOfADot) {
  start_slow(60);
  open_check();
  EXPECT_EQ(tk()({"winfo", "exists", KeyingCheckWindow::path}).str(), "1");
  EXPECT_EQ(tk()({"grab", "current"}).str(), KeyingCheckWindow::path) << "above the modal Setup";
  EXPECT_EQ(label(KeyingCheckWindow::delay_label), "Switch delay (return - start): no switches yet");
  EXPECT_EQ(label(KeyingCheckWindow::scale_label), "Scale: one dot at 60 WPM = 20.0 ms; a tenth of it = 2.0 ms");
  EXPECT_EQ(label(KeyingCheckWindow::advice_label), "");
  tk()({KeyingCheckWindow::close_button, "invoke"});
  EXPECT_TRUE(pump([&] { return !app->keying_check_window(); }));
  EXPECT_EQ(tk()({"grab", "current"}).str(), SetupDialog::path) << "Setup takes the input back";
}

TEST_F(KeyingCheckTest, SlowSwitchesWarnAtSixtyWpmWithTheLatencyTimerFixOnceInAToast) {
  start_slow(60);
  send("e");  // one element: a key-down and a key-up
  open_check();
  ASSERT_TRUE(shows(2)) << label(KeyingCheckWindow::delay_label);
  const std::string delay = label(KeyingCheckWindow::delay_label);
  // Each switch slept 3 ms: p50, p99 and max are 3 ms or a little more, never less.
  for (const char* figure : {"p50 3.", "p99 3.", "max 3."}) EXPECT_NE(delay.find(figure), std::string::npos) << delay;
  EXPECT_NE(label(KeyingCheckWindow::error_label).find("Timing error (start - due):  p50 "), std::string::npos);
  EXPECT_TRUE(app->keying_check_window()->warning());
  const std::string advice = label(KeyingCheckWindow::advice_label);
  EXPECT_NE(advice.find("is more than 10 % of a dot (20.0 ms at 60 WPM)"), std::string::npos) << advice;
  // No USB serial adapter of that name here: the file is named, and the command for it.
  EXPECT_NE(advice.find("/sys/bus/usb-serial/devices/ttyUSB7/latency_timer cannot be read"), std::string::npos)
      << advice;
  EXPECT_NE(advice.find("echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB7/latency_timer"), std::string::npos);
  EXPECT_EQ(tk()({KeyingCheckWindow::advice_label, "cget", "-foreground"}).str(), theme(tk()).err);
  ASSERT_EQ(toasts_over_check().size(), 1u);
  EXPECT_NE(toasts_over_check()[0].find("Keying may sound choppy"), std::string::npos);

  // The window refreshes while open: new switches show, and the toast is not repeated.
  tk()({KeyingCheckWindow::close_button, "invoke"});
  tk()({SetupDialog::cancel_button, "invoke"});
  EXPECT_TRUE(pump([&] { return !app->keying_check_window() && !app->setup_dialog(); }));
  open_check();
  send("e");
  EXPECT_TRUE(shows(4)) << label(KeyingCheckWindow::delay_label);
  EXPECT_TRUE(app->keying_check_window()->warning());
  EXPECT_TRUE(toasts_over_check().empty()) << "once in a run";
}

TEST_F(KeyingCheckTest, TheSameSwitchesAreFineAtTenWpm) {
  start_slow(10, "dark");
  send("e");
  open_check();
  ASSERT_TRUE(shows(2)) << label(KeyingCheckWindow::delay_label);
  EXPECT_NE(label(KeyingCheckWindow::delay_label).find("p99 3."), std::string::npos);
  EXPECT_EQ(label(KeyingCheckWindow::scale_label), "Scale: one dot at 10 WPM = 120.0 ms; a tenth of it = 12.0 ms");
  EXPECT_FALSE(app->keying_check_window()->warning());
  EXPECT_EQ(label(KeyingCheckWindow::advice_label), "");
  EXPECT_TRUE(toasts_over_check().empty());
  EXPECT_EQ(tk()({KeyingCheckWindow::plot, "cget", "-background"}).str(), theme(tk()).text_bg);
}

TEST(SlowSwitchAdvice, NamesTheFixForEachSystem) {
  EXPECT_EQ(slow_switch_advice(0.0019, 0.020, 60, "/dev/ttyUSB0", 16, false), "");
  const std::string linux_text = slow_switch_advice(0.016, 0.020, 60, "/dev/ttyUSB0", 16, false);
  EXPECT_NE(linux_text.find("Latency timer of ttyUSB0 now: 16 ms."), std::string::npos) << linux_text;
  EXPECT_NE(linux_text.find("echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), std::string::npos);
  const std::string windows_text = slow_switch_advice(0.016, 0.020, 60, "COM3", std::nullopt, true);
  EXPECT_NE(windows_text.find("Device Manager → Ports (COM & LPT) → the adapter → Port Settings → Advanced → "
                              "Latency Timer (msec) = 1"),
            std::string::npos)
      << windows_text;
  EXPECT_EQ(windows_text.find("sudo"), std::string::npos);
}

}  // namespace
}  // namespace keyspark
