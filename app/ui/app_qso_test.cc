// The QSO row on the real window: Send buttons, right-click paste, New QSO with
// the serial number, F-keys in the entries, and the Log command against a
// Log4OM stand-in on loopback.
#include <gtest/gtest.h>

#include "settings/udp_responder-posix.h"
#include "ui/app_fixture.h"

namespace keyspark {
namespace {

using testing::AppTest;
using testing::UdpResponder;

// Works the QSO row as an operator would, by button, right click and key, and reads the outcome
// from the editor, the status line, the settings file and the toasts. Fields are filled directly
// through set_entry, while press_in sends keys through the bindings of a focused entry. For the
// Log command a UDP responder on loopback plays Log4OM, answers as each case demands and keeps the
// requests it received.
class QsoTest : public AppTest {
protected:
  std::string entry(const std::string &key) {
    return std::string(QsoRow::path) + ".e_" + key;
  }
  void set_entry(const std::string &key, const std::string &text) {
    app->qso_row().entry(key).set_value(text);
  }
  void press_in(const std::string &widget, const std::string &keysym,
                unsigned state = 0) {
    // Tk delivers key events to the widget that has the focus, and the focus may change only after
    // a delay. Without the wait the key could land in another widget.
    tk()({"focus", "-force", widget});
    ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == widget; }));
    tk()({"event", "generate", widget, "<KeyPress>", "-keysym", keysym,
          "-state", static_cast<int>(state), "-when", "now"});
  }
};

TEST_F(QsoTest, SendButtonsSendTheFieldsOrTheirDefaults) {
  start();
  app->core().keyer().hold(); // keeps the text in the editor; a Send ends the Hold
  set_entry("call", "dl1abc");
  tk()({std::string(QsoRow::path) + ".b_call", "invoke"});
  EXPECT_FALSE(app->core().keyer().held());
  tk()({std::string(QsoRow::path) + ".b_rst", "invoke"});
  tk()({std::string(QsoRow::path) + ".b_name", "invoke"});
  // The call is sent in capitals; the untouched RST and name fields fall back to 599 and OM. A
  // space after each keeps the next one apart.
  EXPECT_EQ(editor_text(), "DL1ABC 599 OM ");
  tk()({std::string(QsoRow::path) + ".b_qth",
        "invoke"}); // empty location: a bell, nothing sent
  EXPECT_EQ(editor_text(), "DL1ABC 599 OM ");
  expect_editor_matches_buffer();
}

TEST_F(QsoTest, RightClickPastesTheClipboardsFirstLineIntoTheField) {
  start();
  tk()({"clipboard", "clear"});
  // The clipboard starts with an empty line, so the first line with text is the one wanted. Its
  // outer spaces go and the inner run shrinks to one.
  tk()({"clipboard", "append", "\n  oe3xyz   portable \nsecond line"});
  tk()({"event", "generate", entry("call"), "<Button-3>", "-when", "now"});
  EXPECT_EQ(app->qso_row().entry("call").value(), "oe3xyz portable")
      << "letter case as pasted";
}

TEST_F(QsoTest, NewQsoClearsTheFieldsAndCountsTheSerialNumberUp) {
  start({{"serial", 41},
         {"serial_digits", 3},
         {"macros", {"NR {NR} ", "", "", "", "", "", "", "", "", "", "", ""}}});
  set_entry("call", "DL1ABC");
  set_entry("name", "HANS");
  press("F1");
  // Three digits are asked for, so 41 is padded to 041.
  EXPECT_EQ(editor_text(), "NR 041 ");
  tk()({".top.newqso", "invoke"});
  EXPECT_EQ(app->qso_row().entry("call").value(), "");
  EXPECT_EQ(app->qso_row().entry("name").value(), "");
  EXPECT_EQ(label(StatusBar::nr_label), "NR 042");
  // The state 5 is Shift (1) plus Control (4).
  press("N", 5); // Ctrl+Shift+N
  press("F1");
  // The button and the shortcut each counted up once, 41 to 42 to 43. The text sent earlier stays
  // in the editor.
  EXPECT_EQ(editor_text(), "NR 041 NR 043 ");
  // Saving happens some time after the change, so the file is read again until it holds the new
  // number.
  ASSERT_TRUE(pump([&] {
    return load_settings(dir.file("Keyspark.json")).record.to_json()["serial"] == 43;
  })) << "the serial number survives a restart";
}

TEST_F(QsoTest, FunctionKeysInTheQsoEntriesSendMacros) {
  start({{"macros",
          {"ONE ", "", "", "", "", "", "", "", "", "", "", "{CALL} TWELVE "}}});
  set_entry("call", "dl1abc");
  press_in(entry("name"), "F12");
  press_in(entry("call"), "F1");
  // F12 was pressed first, so its text comes first, with {CALL} filled in from the field.
  EXPECT_EQ(editor_text(), "DL1ABC TWELVE ONE ");
  EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; }))
      << "the editor has the focus";
  // Page Up / Page Down change the speed from the entries too.
  const int lpm = stored()["lpm"].get<int>();
  press_in(entry("qth"), "Prior");
  press_in(entry("rst"), "KP_Prior");
  press_in(entry("call"), "Next");
  // Two steps up and one down, 5 LPM each, leave one step; the keypad's Page Up counts like the
  // other.
  EXPECT_EQ(stored()["lpm"], lpm + 5);
  EXPECT_EQ(app->core().keyer().timing().lpm, lpm + 5);
  EXPECT_EQ(app->qso_row().entry("qth").value(), "") << "nothing typed into the entry";
}

TEST_F(QsoTest, TheLogCommandShowsLog4omsAnswer) {
  // Plain searches: the responder's thread and this one would race on the
  // locale's cache in std::regex, a report of ThreadSanitizer's in the standard
  // library, not in the program.
  const auto mid = [](const std::string &req) {
    const std::string open = "<MessageId>";
    const std::size_t a = req.find(open), b = req.find("</MessageId>");
    // A request that lacks either tag gives an empty id.
    return a == std::string::npos || b == std::string::npos
               ? std::string()
               : req.substr(a + open.size(), b - a - open.size());
  };
  struct Case {
    const char *name;
    std::vector<std::string> (*answer)(const std::string &id);
    const char *host; // none: the responder on loopback
    std::string toast;
  };
  // Both answers carry back the id of the request. The last case uses the broadcast address, to
  // which a socket without SO_BROADCAST may not send, so the sending itself fails.
  const Case cases[] = {
      {"accepted",
       [](const std::string &id) {
         return std::vector<std::string>{
             "<RemoteControlResponse><MessageId>" + id +
             "</MessageId><Done>true</Done></RemoteControlResponse>"};
       },
       nullptr, "DL1ABC sent to Log4OM"},
      {"refused",
       [](const std::string &id) {
         return std::vector<std::string>{
             "<RemoteControlResponse><MessageId>" + id +
             "</MessageId><Done>false</Done></RemoteControlResponse>"};
       },
       nullptr,
       "Log4OM refused DL1ABC:\na callsign typed by hand in Log4OM is kept - "
       "clear it there."},
      {"no answer",
       [](const std::string &) { return std::vector<std::string>{}; }, nullptr,
       "Log4OM did not answer.\nIs Log4OM running, remote control on port "
       "PORT?"},
      {"cannot be sent",
       [](const std::string &) { return std::vector<std::string>{}; },
       "255.255.255.255", "Log4OM: could not send the call:\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UdpResponder log4om(
        [&](const std::string &req) { return c.answer(mid(req)); });
    start({{"log_rc_port", log4om.port()},
           {"log_host", c.host ? c.host : "127.0.0.1"}});
    set_entry("call", "dl1abc");
    // One case takes the shortcut and the others the button, so both ways to the command are
    // covered.
    if (std::string(c.name) == "refused") {
      press("L", 5); // Ctrl+Shift+L
    } else {
      tk()({".top.log", "invoke"});
    }
    ASSERT_TRUE(pump([&] { return !toasts().empty(); }, 10));
    std::string expected = c.toast;
    // The port is known only once the responder runs, so the placeholder is filled in here.
    if (const std::size_t at = expected.find("PORT"); at != std::string::npos)
      expected.replace(at, 4, std::to_string(log4om.port()));
    // Only the start is compared, because the system's own error text follows in the last case.
    EXPECT_TRUE(toasts()[0].starts_with(expected)) << toasts()[0];
    if (!c.host) {
      // Exactly one request, even when no answer comes: the call is not sent again.
      ASSERT_EQ(log4om.requests().size(), 1u);
      EXPECT_NE(log4om.requests()[0].find("<Callsign>DL1ABC</Callsign>"),
                std::string::npos);
    }
    TearDown();
  }
}

} // namespace
} // namespace keyspark
