// The window's side of the keying engine: ports and their states, the event poll's colouring, the
// status line, hold and clear, the test key, and where the window may be placed.
#include <gtest/gtest.h>

#include "base/text.h"
#include "net/udp_listener.h"
#include "ui/app_fixture.h"

namespace keyspark {
namespace {

using testing::AppTest;

// Each test starts the real window on a shelf of fake ports, acts as the operator or posts events
// in the transmit thread's place, and checks labels, editor text and the core's state. The shelf
// names the ports that are missing and records those opened with their levels; the fakes record
// each line change. Work done by other threads or timers is awaited with pump, while a manual
// clock replaces waiting where nothing is expected to happen. Tests that start the window once per
// case call TearDown themselves before the next start.
TEST_F(AppTest, PortsOpenAtTheirInactiveLevelsAndTheStatusNamesThem) {
  struct Case {
    const char* name;
    nlohmann::ordered_json settings;
    // Port name, RTS level and DTR level at opening, in the order of opening. An inverted line
    // rests high, so an inverted key on RTS expects {true, false}.
    std::vector<std::tuple<std::string, bool, bool>> opens;
    std::string port_label, state;
  };
  // A port shared by key and PTT must appear once in the opens, not twice, because one open sets
  // the resting level of both lines.
  const Case cases[] = {
      {"key and PTT on one port", {{"port", "/dev/ttyUSB0"}, {"line", "RTS"}, {"ptt_port", "/dev/ttyUSB0"}, {"ptt_line", "DTR"}},
       {{"/dev/ttyUSB0", false, false}}, "Key /dev/ttyUSB0 RTS   PTT /dev/ttyUSB0 DTR", "Status: Idle"},
      {"inverted keying line", {{"port", "/dev/ttyUSB0"}, {"line", "RTS"}, {"invert", true}},
       {{"/dev/ttyUSB0", true, false}}, "Key /dev/ttyUSB0 RTS inv.", "Status: Idle"},
      {"PTT on a second port, inverted",
       {{"port", "/dev/ttyUSB0"}, {"ptt_port", "/dev/ttyACM1"}, {"ptt_line", "DTR"}, {"ptt_invert", true}},
       {{"/dev/ttyUSB0", false, false}, {"/dev/ttyACM1", false, true}},
       "Key /dev/ttyUSB0 RTS   PTT /dev/ttyACM1 DTR inv.", "Status: Idle"},
      {"simulation opens nothing, not even PTT",
       {{"port", std::string(SIM_PORT)}, {"ptt_port", "/dev/ttyACM1"}}, {}, "Simulation", "Status: Idle"},
      {"no port", {{"port", ""}}, {}, "no port", "Status: No COM port - open Setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shelf lives as long as the test, not the window, so without this the opens of earlier
    // cases would be counted again.
    shelf.opens.clear();
    shelf.ports.clear();
    start(c.settings);
    std::vector<std::tuple<std::string, bool, bool>> opens;
    for (const auto& o : shelf.opens) opens.emplace_back(o.name, o.rts, o.dtr);
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(label(StatusBar::port_label), c.port_label);
    EXPECT_EQ(label(StatusBar::state_label), c.state);
    // Simulation and the empty port open nothing and are left out here. The simulation case does
    // name a PTT port, so the check below would expect it to be open.
    if (!c.opens.empty()) {
      EXPECT_TRUE(app->core().ports().keying_open());
      // A case without the "ptt_port" key yields the empty string, which means that PTT must stay
      // closed.
      EXPECT_EQ(app->core().ports().ptt_open(), !c.settings.value("ptt_port", std::string()).empty());
    }
    TearDown();
  }
}

TEST_F(AppTest, AMissingPortIsReportedAndTheStartGoesOn) {
  // Set before the start, so that already the first attempt to open fails.
  shelf.missing = {"/dev/ttyUSB0"};
  start({{"port", "/dev/ttyUSB0"}, {"ptt_port", "/dev/ttyUSB0"}});
  // One missing port serves both roles, and each role reports its own failure, joined by a
  // semicolon.
  EXPECT_EQ(app->core().ports().error(), "Keying port /dev/ttyUSB0 cannot be opened; PTT port /dev/ttyUSB0 cannot be opened");
  EXPECT_EQ(label(StatusBar::state_label),
            "Status: Error: Keying port /dev/ttyUSB0 cannot be opened; PTT port /dev/ttyUSB0 cannot be opened");
  // The settings name no lines, so the label also shows the defaults: RTS for the key, DTR for
  // PTT.
  EXPECT_EQ(label(StatusBar::port_label), "Key /dev/ttyUSB0 RTS (closed)   PTT /dev/ttyUSB0 DTR (closed)");
  // The start-up toast follows 400 ms later.
  ASSERT_TRUE(pump([&] { return tk()({"winfo", "children", "."}).str().find("ks_toast") != std::string::npos; }));
}

// A port that fails while sending: closed, text kept, and reopened quietly once it is back.
TEST_F(AppTest, ALostPortIsClosedTheTextKeptAndReopenedWhenItIsBack) {
  // 25 LPM is 5 WPM, where a dot lasts 1200 / 5 = 240 ms and a dash 720 ms. That leaves time to
  // pull the port while the key is still down.
  start({{"port", "/dev/ttyUSB0"}, {"lpm", 25}});
  auto port = shelf.ports.at("/dev/ttyUSB0");
  type("tt");
  // Waits until the latest RTS change is a rise: the first T is then on the air and not yet
  // finished.
  ASSERT_TRUE(pump([&] { return !port->changes_of("RTS").empty() && port->changes_of("RTS").back().level; }));
  {
    // Failure and absence are set under one lock, so that whoever takes it to open a port cannot
    // see the one without the other.
    std::lock_guard<std::mutex> g(shelf.mu);
    port->fail_after(0);  // unplugged during the first dash
    shelf.missing = {"/dev/ttyUSB0"};
  }
  ASSERT_TRUE(pump([&] { return app->core().ports().error() == "COM port lost - check cable / Setup"; }));
  EXPECT_EQ(label(StatusBar::state_label), "Status: Error: COM port lost - check cable / Setup");
  EXPECT_FALSE(app->core().ports().keying_open());
  EXPECT_EQ(editor_text(), "TT");
  EXPECT_EQ(app->core().keyer().buffer().text, U"TT") << "the interrupted character is back in front";
  expect_editor_matches_buffer();
  // While it stays away, the quiet reopen 3 s later reports its own error, without toasts.
  ASSERT_TRUE(pump([&] { return app->core().ports().error() == "Keying port /dev/ttyUSB0 cannot be opened"; }));
  // Plugged back: the next attempt, 3 s later, opens it and the text goes out by itself.
  {
    std::lock_guard<std::mutex> g(shelf.mu);
    shelf.missing.clear();
  }
  ASSERT_TRUE(pump([&] { return app->core().ports().keying_open(); }));
  EXPECT_TRUE(app->core().ports().error().empty());
  // Looked up again, because the count below must cover only the port opened after the loss, not
  // the dash cut off on the first one.
  auto back = shelf.ports.at("/dev/ttyUSB0");
  // The T, the gap between letters and the second T take nine dots, about 2.2 s at this speed.
  ASSERT_TRUE(pump([&] { return app->editor().processed() == 2; }, 20));
  // The interrupted T goes out again in full, so the new port sees both dashes.
  EXPECT_EQ(back->changes_of("RTS").size(), 4u) << "two dashes, each down and up";
}

TEST_F(AppTest, NoReopenWhileHeldOrWithNothingPending) {
  shelf.missing = {"/dev/ttyUSB0"};
  // The clock must be in place before start() builds the window. Advancing it runs the polls at
  // once instead of waiting out the 3 s between attempts.
  ui_clock = std::make_shared<testing::ManualClock>();
  start({{"port", "/dev/ttyUSB0"}});
  const std::size_t tries = shelf.opens.size();
  ui_clock->advance(3100);  // polls well past the reopen interval
  EXPECT_FALSE(app->core().ports().opening()) << "nothing pending";
  // With the port closed nothing can take the letter, so it stays pending and only the Hold stands
  // against a new attempt.
  type("e");
  app->core().keyer().hold();
  ui_clock->advance(3100);
  EXPECT_FALSE(app->core().ports().opening()) << "held";
  app->core().keyer().resume();
  ui_clock->advance(3100);
  EXPECT_TRUE(app->core().ports().opening()) << "text waits: tried again";
  // The attempt runs beside the window and must have ended before the opens are counted.
  ASSERT_TRUE(pump([&] { return !app->core().ports().opening(); }));
  // The port is still missing, so the attempt ends without a new entry in the list of opens.
  EXPECT_EQ(shelf.opens.size(), tries);
}

// The colouring follows the events: pending, current, sent; a clear makes older events harmless.
TEST_F(AppTest, EventsColourTheTextAndStaleOnesAreIgnored) {
  start();  // no port: the thread takes nothing, so the test posts the events itself
  type("ab");
  auto tags = [&](const char* index) { return tk()({SendEditor::path, "tag", "names", index}).str(); };
  app->core().events()->put(ev::Start{0});
  app->poll();
  EXPECT_EQ(tags("1.0"), "cur");
  app->core().events()->put(ev::Sent{0});
  app->poll();
  EXPECT_EQ(tags("1.0"), "sent");
  EXPECT_EQ(app->editor().processed(), 1);
  EXPECT_EQ(tk()({SendEditor::path, "index", "tx"}).str(), "1.1");
  // A second confirmation of the first character, or one of a later place, colours nothing.
  app->core().events()->put(ev::Sent{0, 0});
  app->core().events()->put(ev::Sent{0, 5});
  app->poll();
  EXPECT_EQ(app->editor().processed(), 1);
  EXPECT_EQ(tags("1.1"), "pend");
  app->core().events()->put(ev::Start{0});
  app->core().events()->put(ev::Back{0});
  app->poll();
  EXPECT_EQ(tags("1.1"), "pend");
  app->clear();
  EXPECT_EQ(editor_text(), "");
  EXPECT_EQ(app->editor().processed(), 0);
  type("cd");
  app->core().events()->put(ev::Sent{0});  // of the cleared text
  app->core().events()->put(ev::Start{0});
  app->poll();
  EXPECT_EQ(tags("1.0"), "pend");
  EXPECT_EQ(app->editor().processed(), 0);
  EXPECT_EQ(tk()({SendEditor::path, "index", "tx"}).str(), "1.0");
}

TEST_F(AppTest, StatusLineTexts) {
  start({{"lpm", 61}, {"farnsworth_wpm", 18}, {"serial", 7}, {"serial_digits", 3}});
  // Five LPM make one WPM: 61 / 5 = 12.2. The Farnsworth speed of the single characters stands
  // apart in brackets.
  EXPECT_EQ(label(StatusBar::speed_label), "Speed: 61 LPM / 12.2 WPM  (chars 18 WPM)");
  EXPECT_EQ(label(StatusBar::buffer_label), "Buffer: 0");
  EXPECT_EQ(label(StatusBar::nr_label), "NR 007");
  type("paris paris");
  const std::string buf = label(StatusBar::buffer_label);
  // The 11 counts the space between the words. Only the first 15 characters are compared, which
  // leaves the rest of the time estimate open.
  EXPECT_EQ(buf.substr(0, 15), "Buffer: 11  (~0") << buf;
  app->core().events()->put(ev::Timeout{300.0});
  app->poll();
  std::string shown;
  // The children come as one string of paths separated by spaces, so this loop runs once and the
  // toast's path is cut out of that string.
  for (const tk::Obj& w : {tk()({"winfo", "children", "."})}) {
    const std::string all = w.str();
    const auto at = all.find(".ks_toast");
    ASSERT_NE(at, std::string::npos);
    // If the toast is the last child, find returns npos and the length becomes huge; substr then
    // stops at the end of the string.
    const std::string toast = all.substr(at, all.find(' ', at) - at);
    shown = tk()({toast + ".msg", "cget", "-text"}).str();
  }
  EXPECT_EQ(shown, "Transmit time limit (300 s) reached - Hold.\nEsc to resume, Clear to discard.");
}

TEST_F(AppTest, EscapeHoldsOnlyWhatIsSendingAndAHoldWithNothingLeftEndsByItself) {
  // At 400 LPM, or 80 WPM, the single dot of E takes 15 ms, while the PTT tail lasts 2 s. This
  // opens a long stretch in which the keyer is busy but has no text left, even in simulation.
  start({{"port", std::string(SIM_PORT)}, {"lpm", 400}, {"ptt_port", "/dev/null-ptt"}, {"ptt_tail_ms", 2000}});
  press("Escape");
  EXPECT_FALSE(app->core().keyer().held()) << "nothing to hold";
  type("e");
  // Both conditions are needed: the editor has seen the letter as sent, and the keyer has nothing
  // more to send.
  ASSERT_TRUE(pump([&] { return app->editor().processed() == 1 && app->core().keyer().pending() == 0; }));
  ASSERT_TRUE(app->core().keyer().busy()) << "the PTT tail is running";
  press("Escape");
  EXPECT_TRUE(app->core().keyer().held());
  ASSERT_TRUE(pump([&] { return !app->core().keyer().held(); })) << "40 ms later the empty hold ends";
}

TEST_F(AppTest, TestKeyNeedsARealIdlePortAndKeysForItsTime) {
  start({{"port", "/dev/ttyUSB0"}, {"ptt_port", "/dev/ttyUSB0"}, {"ptt_tail_ms", 0}});
  auto port = shelf.ports.at("/dev/ttyUSB0");
  // Changes made before the test key are skipped by starting from this count.
  const std::size_t before = port->count();
  app->test_key(200);
  EXPECT_EQ(label(StatusBar::state_label), "TEST - key down");
  EXPECT_TRUE(app->core().keyer().test_active());
  // A status update during the test must leave the test text standing.
  app->update_status();
  EXPECT_EQ(label(StatusBar::state_label), "TEST - key down") << "not overwritten meanwhile";
  ASSERT_TRUE(pump([&] { return !app->core().keyer().test_active(); }));
  std::vector<std::string> switched;
  const auto changes = port->changes();
  for (std::size_t i = before; i < changes.size(); ++i) switched.push_back(changes[i].line + (changes[i].level ? "+" : "-"));
  // A plus is a line going high, a minus one going low. PTT on DTR has to enclose the key on RTS:
  // on before it, off after it.
  EXPECT_EQ(switched, (std::vector<std::string>{"DTR+", "RTS+", "RTS-", "DTR-"}));
  EXPECT_EQ(label(StatusBar::state_label), "Status: Idle");
  app->core().keyer().hold();  // first, so the text stays pending
  type("e");
  const std::size_t n = port->count();
  app->test_key(200);
  EXPECT_FALSE(app->core().keyer().test_active()) << "pending text: no test";
  // A refused test must not touch either line.
  EXPECT_EQ(port->count(), n);
}

TEST_F(AppTest, PositionOnScreen) {
  start();
  const int w = std::stoi(tk()({"winfo", "screenwidth", "."}).str());
  const int h = std::stoi(tk()({"winfo", "screenheight", "."}).str());
  // The limits in the cases are worked out for this screen size, so another size ends the test
  // here.
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  // The edges lie between neighbouring cases: x may run from -50 to 1839 and y up to 1019, so more
  // than 80 pixels of width and 60 of height remain on the screen. Only the two offsets count,
  // which is why "garbage+1+2" passes; a missing or overflowing offset fails.
  const std::pair<const char*, bool> cases[] = {
      {"900x440+-3000+100", false}, {"900x440+-40+-5", true},  {"900x440+1840+100", false},
      {"900x440+1839+100", true},   {"900x440+100+1020", false}, {"900x440+100+1019", true},
      {"900x440+-50+-10", true},    {"900x440+-51+0", false},    {"", false},
      {"900x440", false},           {"garbage+1+2", true},       {"900x440+99999999999999999999+0", false},
  };
  for (const auto& [geo, on] : cases) EXPECT_EQ(app->position_on_screen(geo), on) << geo;
}

TEST_F(AppTest, AWindowSizeBeyondTheScreenIsCutToIt) {
  // A width of 33 000 pixels asked X for more than it can make and ended the program at every start.
  for (const char* geo : {"33000x300+10+10", "900x99999+10+10", "99999999999999999999x300+10+10"}) {
    SCOPED_TRACE(geo);
    start({{"geometry", geo}});
    ASSERT_TRUE(tk().alive());
    // Tk works out sizes when idle; before that, winfo reports a width of 1 and the checks would
    // pass without meaning.
    tk()({"update", "idletasks"});
    EXPECT_LE(std::stoi(tk()({"winfo", "width", "."}).str()), 1920);
    EXPECT_LE(std::stoi(tk()({"winfo", "height", "."}).str()), 1080);
    TearDown();
  }
}

TEST_F(AppTest, LongPortNamesLeaveTheStateReadable) {
  const std::string key_port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const std::string ptt_port = "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_0001-if00-port0";
  // Key and PTT lines are swapped against the defaults, so the DTR looked for below can only
  // belong to the key.
  start({{"port", key_port}, {"ptt_port", ptt_port}, {"ptt_line", "RTS"}, {"line", "DTR"}});
  ASSERT_TRUE(ports_settled());
  app->hold();
  tk()({"update", "idletasks"});
  const std::string state = label(StatusBar::state_label);
  ASSERT_FALSE(state.empty());
  // The label gets the width its text asks for; the port's path is cut in its middle.
  EXPECT_GE(std::stoi(tk()({"winfo", "width", StatusBar::state_label}).str()),
            std::stoi(tk()({"winfo", "reqwidth", StatusBar::state_label}).str()))
      << state;
  // Of the labels on its right, the port gives way first; the buffer stays readable.
  EXPECT_GE(std::stoi(tk()({"winfo", "width", StatusBar::buffer_label}).str()),
            std::stoi(tk()({"winfo", "reqwidth", StatusBar::buffer_label}).str()));
  // Each port's path is cut in its middle: its start and its end tell ports apart.
  const std::string port = label(StatusBar::port_label);
  // Counted in code points, since the ellipsis alone takes three bytes in UTF-8. The 40 leaves
  // room for the words, line names and marks around the two paths.
  EXPECT_LE(utf8_to_u32(port).size(), 2 * PORT_NAME_CHARS + 40) << port;
  EXPECT_NE(port.find("\u2026"), std::string::npos) << port;
  EXPECT_NE(port.find("-if00-port0 DTR"), std::string::npos) << port;
  EXPECT_NE(port.find("PTT /dev/serial/"), std::string::npos) << port;
}

// At the default width, with a port name of some length, the state and the port cells show their
// whole texts in Hold and with an error: the speed cell (which the speed field repeats) and the
// buffer's spare room give way first. Measured with Tk's own font metrics.
TEST_F(AppTest, AtTheDefaultWidthTheStateAndThePortStayWhole) {
  struct Case {
    const char* why;
    bool missing, hold, hold_edit;
    const char* state;
    const char* port;
    bool ptt_and_net = false;
  };
  const Case cases[] = {
      {"hold", false, true, true, "Status: Hold - ESC to resume, Clear to discard", "Key /dev/ttyFAKE0 RTS"},
      {"hold without edit", false, true, false, "Status: Hold - press any key to resume, Clear to discard",
       "Key /dev/ttyFAKE0 RTS"},
      {"error", true, false, true, "Status: Error: Keying port /dev/ttyFAKE0 cannot be opened",
       "Key /dev/ttyFAKE0 RTS (closed)"},
      // Both ports and network keying: the network note goes, no port name.
      {"hold with PTT and network keying", false, true, true, "Status: Hold - ESC to resume, Clear to discard",
       "Key /dev/ttyFAKE0 RTS   PTT /dev/ttyFAKE1 DTR", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.missing) shelf.missing.insert("/dev/ttyFAKE0");
    nlohmann::ordered_json extra = {{"port", "/dev/ttyFAKE0"}, {"hold_edit", c.hold_edit}, {"farnsworth_wpm", 20}};
    if (c.ptt_and_net) {
      UdpListener probe;  // a free port for the listener
      ASSERT_TRUE(probe.open("127.0.0.1", 0).ok());
      extra["ptt_port"] = "/dev/ttyFAKE1";
      extra["cwdaemon_enabled"] = true;
      extra["cwdaemon_port"] = probe.port();
    }
    start(extra);
    ASSERT_EQ(tk()({"wm", "geometry", "."}).str().substr(0, 8), "900x440+");
    type("cq cq de n0call n0call k");
    if (c.hold) {
      ASSERT_TRUE(pump([&] { return app->core().keyer().busy(); }));
      app->hold();
    }
    auto whole = [&](const char* w) {
      const int text = std::stoi(tk()({"font", "measure", tk()({w, "cget", "-font"}), label(w)}).str());
      return tk()({"winfo", "ismapped", w}).str() == "1" &&
             std::stoi(tk()({"winfo", "width", w}).str()) >= std::stoi(tk()({"winfo", "reqwidth", w}).str()) &&
             std::stoi(tk()({"winfo", "width", w}).str()) >= text;
    };
    // The line fits its texts once it has its width on the screen.
    auto widths = [&] {
      std::string out;
      for (const char* w : {StatusBar::speed_label, StatusBar::state_label, StatusBar::buffer_label,
                            StatusBar::nr_label, StatusBar::port_label}) {
        out += std::string(w) + " '" + label(w) + "' " + tk()({"winfo", "width", w}).str() + "/" +
               tk()({"winfo", "reqwidth", w}).str() + "  ";
      }
      return out;
    };
    EXPECT_TRUE(pump([&] {
      return label(StatusBar::state_label) == c.state && whole(StatusBar::state_label) &&
             whole(StatusBar::port_label) && whole(StatusBar::nr_label) && whole(StatusBar::buffer_label);
    })) << widths();
    EXPECT_EQ(label(StatusBar::port_label), c.port);
    EXPECT_EQ(label(StatusBar::buffer_label).rfind("Buffer: ", 0), 0u) << label(StatusBar::buffer_label);
    // A wide window shows every text in full again.
    tk()({"wm", "geometry", ".", "1600x440"});
    EXPECT_TRUE(pump([&] { return label(StatusBar::speed_label) == "Speed: 60 LPM / 12 WPM  (chars 20 WPM)"; }))
        << label(StatusBar::speed_label);
    EXPECT_TRUE(whole(StatusBar::speed_label));
    EXPECT_EQ(tk()({StatusBar::buffer_label, "cget", "-width"}).str(), "18");
    shelf.missing.clear();
    TearDown();
  }
}

}  // namespace
}  // namespace keyspark
