// The setup dialog on a real window: port lists, the PTT line rule, the number checks, what Save,
// Test, Cancel and the keys do, and what reaches the settings file.
#include "ui/setup_dialog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "inputs/winkeyer_emulation_port.h"
#include "net/udp_listener.h"
#include "settings/field_tables.h"
#include "ui/app_fixture.h"
#include "ui/emulation_target.h"
#include "ui/theme.h"

namespace keyspark {
namespace {

using testing::AppTest;
using testing::read_file;
using Json = nlohmann::ordered_json;

// The value 1 << 8 is 256. The generated release events pass it as their -state, because a real
// release still reports the button as held at that moment.
constexpr int BUTTON1 = 1 << 8;  // X's Button1Mask

// SIM heads the keying port list and NONE heads the PTT list. Both are strings here so that they
// can go into the expected vectors and be joined or compared directly.
const std::string SIM(SIM_PORT);
const std::string NONE(NO_PTT);
// A list entry is the device, two blanks, a dash, two blanks and the description. USB0 and ACM1
// have to match the ports that SetUp puts into port_list, or choose() finds no such entry.
const std::string USB0 = "/dev/ttyUSB0  -  FT232R USB UART";
const std::string ACM1 = "/dev/ttyACM1  -  IC-7300 CI-V";

// Controls that the tests work through, besides those the dialog names itself.
const std::string KEY_LINE_RTS = ".setup.tabs.keying.key.line.rts";
const std::string KEY_LINE_DTR = ".setup.tabs.keying.key.line.dtr";
const std::string KEY_INVERT = ".setup.tabs.keying.key.inv";
const std::string PTT_INVERT = ".setup.tabs.keying.ptt.inv";
const std::string LEAD_SPIN = ".setup.tabs.keying.ptt.lead.spin";
const std::string HOST_ENTRY = ".setup.tabs.keying.log.host";
// OPS and MY are frames rather than controls. Tests append the rest of the path, such as ".farns"
// for a row or ".e_my_rig" for the entry of a station field.
const std::string OPS = ".setup.tabs.station.ops";
const std::string MY = ".setup.tabs.station.my";

// The helpers read and drive the dialog through the Tcl interpreter, so a test sees what the
// widgets and their variables hold and not what the C++ object believes. They need a running
// application, so a test calls start() before the first of them.
class SetupTest : public AppTest {
 protected:
  // Only the list of ports is prepared here. Starting is left to the tests, so that one can still
  // replace port_list or radio_list, or mark a port as missing, before the application reads them.
  void SetUp() override {
    port_list = {{"/dev/ttyUSB0", "FT232R USB UART"}, {"/dev/ttyACM1", "IC-7300 CI-V"}};
  }

  // The returned reference lasts only as long as the dialog. Once the main window has let go of
  // it, setup_dialog() is null, and neither this reference nor dlg() may be used until the dialog
  // is opened again.
  SetupDialog& open_dialog() {
    app->open_setup();
    return *app->setup_dialog();
  }
  SetupDialog& dlg() { return *app->setup_dialog(); }
  /// True once the main window has let go of the closed dialog.
  bool dialog_gone() { return pump([&] { return !app->setup_dialog(); }); }

  // Tcl's set with a name alone returns the variable's value. Every value comes back as text, so a
  // switch reads "0" or "1" and a number has to be compared with its digits.
  std::string get(const std::string& var) { return tk()({"set", var}).str(); }
  // Writing the variable goes past the widget: traces on the variable run, but a button's -command
  // and the key bindings do not. That also lets a test set a value that a greyed-out button would
  // not let the operator choose.
  void put(const std::string& var, std::string_view value) { tk()({"set", var, value}); }
  std::string cget(const std::string& path, const char* option) { return tk()({path, "cget", option}).str(); }
  bool exists(const std::string& path) { return tk()({"winfo", "exists", path}).str() == "1"; }
  // Tcl itself splits the list. Cutting the text at blanks would break entries such as port
  // descriptions, which hold blanks, or names with braces and quotes, which Tcl escapes in a
  // list's text.
  std::vector<std::string> items(const tk::Obj& list) {
    std::vector<std::string> out;
    const long long n = std::stoll(tk()({"llength", list}).str());
    for (long long i = 0; i < n; ++i) out.push_back(tk()({"lindex", list, i}).str());
    return out;
  }
  std::vector<std::string> values(const char* cb) { return items(tk()({cb, "cget", "-values"})); }
  /// Picks an entry of a port list, as the drop-down list does.
  void choose(const char* cb, const std::string& entry) {
    // The entry is looked up by its full text and selected by its index, so the same choice works
    // wherever the lister has put the port. A missing entry fails the test but leaves only this
    // helper; the calling test goes on with the earlier choice.
    const auto all = values(cb);
    const auto it = std::find(all.begin(), all.end(), entry);
    ASSERT_NE(it, all.end()) << entry;
    tk()({cb, "current", static_cast<int>(it - all.begin())});
  }
  /// The texts of the toasts over `parent`; they are removed, so the next call sees new ones only.
  std::vector<std::string> take_toasts(const std::string& parent) {
    std::vector<std::string> texts;
    // A child of the main window is named ".ks_toast...", a child of the dialog
    // ".setup.ks_toast...". The main window's own path "." must therefore be dropped from the
    // prefix, or it would begin with two dots and match nothing.
    const std::string prefix = (parent == "." ? "" : parent) + ".ks_toast";
    for (const std::string& w : items(tk()({"winfo", "children", parent}))) {
      if (w.rfind(prefix, 0) != 0) continue;
      texts.push_back(cget(w + ".msg", "-text"));
      // Removing toasts inside the loop is harmless, because the loop walks a copied vector of the
      // children's names. A test relies on the removal when it compares the whole list after each
      // of several refused saves.
      tk()({"destroy", w});
    }
    return texts;
  }
  /// A mouse click as the pointer would give it: in, down, up.
  void click(const std::string& w) {
    // Tk's buttons act on a release only if the pointer has entered them and the press came to the
    // same widget, so all three events are needed. The point 3,3 lies just inside the widget's
    // corner.
    tk()({"event", "generate", w, "<Enter>", "-x", 3, "-y", 3});
    tk()({"event", "generate", w, "<ButtonPress-1>", "-x", 3, "-y", 3});
    // A release carries the button's state, or Tk keeps the implicit pointer grab of the press.
    tk()({"event", "generate", w, "<ButtonRelease-1>", "-x", 3, "-y", 3, "-state", BUTTON1});
  }
  /// A key press in `w` through the keyboard focus.
  void press_in(const std::string& w, const char* keysym) {
    // Tk hands key events to the window that has the focus, whatever window they are generated
    // for. The focus arrives through the event loop, so it is awaited first; -force takes it even
    // when another application holds it.
    tk()({"focus", "-force", w});
    ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == w; })) << w;
    tk()({"event", "generate", w, "<KeyPress>", "-keysym", keysym, "-when", "now"});
  }
  /// A click on the notebook's tab `index`, found where the notebook says it is.
  void click_tab(int index) {
    // The tabs have their final widths only after the pending layout has run. Without this the
    // width could still be that of an unlaid window and the scan below would miss the tab.
    tk()({"update", "idletasks"});
    const int width = std::stoi(tk()({"winfo", "width", SetupDialog::tabs}).str());
    // A tab's position depends on the font and on the texts, so the strip is scanned in steps of
    // two pixels at a height of 8 until the notebook names the wanted index. No pixel position is
    // written into the tests.
    for (int x = 0; x < width; x += 2) {
      if (tk()({SetupDialog::tabs, "identify", "tab", x, 8}).str() == std::to_string(index)) {
        tk()({"event", "generate", SetupDialog::tabs, "<ButtonPress-1>", "-x", x, "-y", 8});
        tk()({"event", "generate", SetupDialog::tabs, "<ButtonRelease-1>", "-x", x, "-y", 8, "-state", BUTTON1});
        // The new page has to be laid out and mapped before a test clicks or focuses a control on
        // it, and the notebook's change event is delivered here as well.
        tk()({"update"});
        return;
      }
    }
    ADD_FAILURE() << "no tab " << index;
  }
  int current_tab() { return std::stoi(tk()({SetupDialog::tabs, "index", "current"}).str()); }
  bool disabled(const std::string& w) { return cget(w, "-state") == "disabled"; }
  /// Nothing of the dialog is left: window, grab, commands, variables.
  void expect_dismantled() {
    EXPECT_FALSE(exists(SetupDialog::path));
    EXPECT_EQ(tk()({"grab", "current"}).str(), "");
    // Deleting a Tcl namespace deletes the commands and variables in it, so this one check stands
    // for both. A leftover would keep callbacks or old values alive into the next dialog.
    EXPECT_EQ(tk()({"namespace", "exists", "::ks::setup"}).str(), "0");
  }
};

// ---- port lists ----

TEST_F(SetupTest, PortListsShowTheListersPortsAndKeepAConfiguredMissingOne) {
  // Both lists show the same found ports in the lister's order and differ in their first entry. A
  // configured device that was not found is added at the end, and only to the list that it was
  // configured for.
  struct Case {
    const char* name;
    std::vector<PortInfo> found;
    Json settings;
    std::vector<std::string> keying, ptt;
    std::string key_pick, ptt_pick;
  };
  const Case cases[] = {
      {"the lister's order and descriptions",
       {{"/dev/ttyUSB10", "CP2102 USB to UART"}, {"/dev/ttyUSB2", "FT232R USB UART"}, {"/dev/ttyACM0", "IC-7300"}},
       {{"port", "/dev/ttyUSB2"}, {"ptt_port", "/dev/ttyACM0"}},
       {SIM, "/dev/ttyUSB10  -  CP2102 USB to UART", "/dev/ttyUSB2  -  FT232R USB UART", "/dev/ttyACM0  -  IC-7300"},
       {NONE, "/dev/ttyUSB10  -  CP2102 USB to UART", "/dev/ttyUSB2  -  FT232R USB UART", "/dev/ttyACM0  -  IC-7300"},
       "/dev/ttyUSB2  -  FT232R USB UART",
       "/dev/ttyACM0  -  IC-7300"},
      {"configured ports that are unplugged",
       {{"/dev/ttyUSB0", "FT232R USB UART"}},
       {{"port", "/dev/ttyUSB7"}, {"ptt_port", "/dev/ttyUSB8"}},
       {SIM, USB0, "/dev/ttyUSB7  -  (not available)"},
       {NONE, USB0, "/dev/ttyUSB8  -  (not available)"},
       "/dev/ttyUSB7  -  (not available)",
       "/dev/ttyUSB8  -  (not available)"},
      {"nothing configured, nothing found", {}, {{"port", ""}, {"ptt_port", ""}}, {SIM}, {NONE}, SIM, NONE},
      {"simulation", {{"/dev/ttyUSB0", "FT232R USB UART"}}, {{"port", SIM}}, {SIM, USB0}, {NONE, USB0}, SIM, NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ports are set before start(), and each case gets an application of its own with its own
    // settings.
    port_list = c.found;
    start(c.settings);
    open_dialog();
    EXPECT_EQ(values(SetupDialog::port_cb), c.keying);
    EXPECT_EQ(values(SetupDialog::ptt_cb), c.ptt);
    EXPECT_EQ(get(SetupDialog::port_var), c.key_pick);
    EXPECT_EQ(get(SetupDialog::ptt_port_var), c.ptt_pick);
    // The application is taken down by hand so that the next case can start afresh. GoogleTest
    // calls TearDown once more after the test, so it must bear being run twice in a row.
    TearDown();
  }
}

TEST_F(SetupTest, RefreshRereadsThePortsAndKeepsTheChosenDevices) {
  port_list = {{"/dev/ttyUSB0", "FT232R USB UART"}};
  start({{"port", "/dev/ttyUSB7"}});
  open_dialog();
  choose(SetupDialog::ptt_cb, USB0);
  port_list = {{"/dev/ttyUSB7", "CH340"}, {"/dev/ttyUSB0", "FT232R USB UART"}};  // plugged in meanwhile
  // The choice is kept by device name and not by entry text or index. "/dev/ttyUSB7  -  (not
  // available)" therefore becomes "/dev/ttyUSB7  -  CH340" and moves from the end of the list to
  // its place in the lister's order.
  click(SetupDialog::refresh_button);
  EXPECT_EQ(values(SetupDialog::port_cb), (std::vector<std::string>{SIM, "/dev/ttyUSB7  -  CH340", USB0}));
  EXPECT_EQ(get(SetupDialog::port_var), "/dev/ttyUSB7  -  CH340");
  EXPECT_EQ(get(SetupDialog::ptt_port_var), USB0);
  port_list.clear();  // both gone again
  click(SetupDialog::refresh_button);
  // With nothing found, each list still keeps its own chosen device. The PTT list holds
  // /dev/ttyUSB0 but not /dev/ttyUSB7, which only the keying list has chosen.
  EXPECT_EQ(values(SetupDialog::ptt_cb), (std::vector<std::string>{NONE, "/dev/ttyUSB0  -  (not available)"}));
  EXPECT_EQ(get(SetupDialog::port_var), "/dev/ttyUSB7  -  (not available)");
}

TEST_F(SetupTest, AnUnpluggedPortIsSavedByNameAndTheDialogStaysWhileItCannotOpen) {
  // A port named in shelf.missing fails to open. The dialog thus meets a port that is configured,
  // absent from the list and impossible to open, all at once.
  shelf.missing = {"/dev/ttyUSB7"};
  start({{"port", "/dev/ttyUSB7"}});
  open_dialog();
  put(SetupDialog::lead_var, "120");
  click(SetupDialog::save_button);
  // Opening a port is not finished when the click returns, so the outcome is awaited. Only then
  // can the test tell a dialog that stays because of the failure from one that has not closed yet.
  ASSERT_TRUE(ports_settled());
  ASSERT_TRUE(app->setup_dialog());
  EXPECT_TRUE(dlg().open()) << "the operator can choose another port";
  EXPECT_EQ(stored()["port"], "/dev/ttyUSB7");
  EXPECT_EQ(stored()["ptt_lead_ms"], 120) << "stored and applied all the same";
  // The settings count in milliseconds and the keyer's timing in seconds, so 120 becomes 0.12.
  EXPECT_DOUBLE_EQ(app->core().keyer().timing().lead, 0.12);
  // The failure is reported over the main window and not over the dialog. The message is searched
  // for among the toasts, since others may stand there too, while the tests of refused entries
  // compare the whole list.
  const auto shown = take_toasts(".");
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      "Keying port /dev/ttyUSB7 cannot be opened:\nNo such serial port: /dev/ttyUSB7"),
            shown.end());
  // The simulation entry stores its own text, which runs the keyer without a port.
  choose(SetupDialog::port_cb, SIM);
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["port"], SIM);
  EXPECT_EQ(label(StatusBar::port_label), "Simulation");
  EXPECT_EQ(label(StatusBar::state_label), "Status: Idle");
}

// ---- the PTT line rule ----

TEST_F(SetupTest, PttOnTheKeyingPortTakesTheLineThatKeyingLeavesFree) {
  start({{"port", "/dev/ttyUSB0"}, {"line", "RTS"}, {"ptt_port", "/dev/ttyUSB0"}, {"ptt_line", "DTR"}});
  open_dialog();
  const std::string rts = dlg().ptt_radios.at("RTS"), dtr = dlg().ptt_radios.at("DTR");
  // Steps on one dialog, each from the state the one before left.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string disabled;  // the PTT line button greyed out, or none
    std::string ptt_line, note;
  };
  // The rule acts only while both roles share a port. Keying on RTS leaves DTR for PTT; changing
  // keying to DTR moves PTT to RTS. On another port PTT keeps RTS even when keying returns to RTS,
  // and only going back to the shared port moves it to DTR. Leaving the shared port never restores
  // an earlier line, so the steps cannot be reordered.
  const Step steps[] = {
      {"opened with PTT on the keying port", [] {}, "RTS", "DTR", "(same port as keying - RTS is used for keying)"},
      {"keying line changed", [&] { click(KEY_LINE_DTR); }, "DTR", "RTS",
       "(same port as keying - DTR is used for keying)"},
      {"PTT on another port", [&] { choose(SetupDialog::ptt_cb, ACM1); }, "", "RTS", ""},
      {"keying line back, PTT elsewhere on the same line", [&] { click(KEY_LINE_RTS); }, "", "RTS", ""},
      {"PTT back on the keying port", [&] { choose(SetupDialog::ptt_cb, USB0); }, "RTS", "DTR",
       "(same port as keying - RTS is used for keying)"},
      {"keying moved to another port", [&] { choose(SetupDialog::port_cb, ACM1); }, "", "DTR", ""},
      {"keying moved onto the PTT port", [&] { choose(SetupDialog::port_cb, USB0); }, "RTS", "DTR",
       "(same port as keying - RTS is used for keying)"},
      {"no PTT", [&] { choose(SetupDialog::ptt_cb, NONE); }, "", "DTR", ""},
      {"simulation keying, PTT on a port",
       [&] {
         choose(SetupDialog::port_cb, SIM);
         choose(SetupDialog::ptt_cb, ACM1);
       },
       "", "DTR", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    // Both buttons are compared in each step. A rule that greyed out the new line but forgot to
    // free the old one would leave the operator with no line to choose, and checking one button
    // alone could miss it.
    EXPECT_EQ(disabled(rts), s.disabled == "RTS");
    EXPECT_EQ(disabled(dtr), s.disabled == "DTR");
    EXPECT_EQ(get(SetupDialog::ptt_line_var), s.ptt_line);
    EXPECT_EQ(cget(SetupDialog::ptt_note, "-text"), s.note);
  }
}

TEST_F(SetupTest, PttOnTheSamePortAndLineIsRefused) {
  start({{"port", "/dev/ttyUSB0"}});
  open_dialog();
  // This choice alone makes the line rule move PTT to DTR, because keying uses RTS. The conflict
  // has to be written into the variable afterwards; in the other order the rule would remove it.
  choose(SetupDialog::ptt_cb, USB0);
  put(SetupDialog::ptt_line_var, "RTS");  // what the line rule normally prevents
  // These two entries are valid by themselves. They are changed so that the checks below can show
  // that one refused field keeps the whole dialog from being stored, not just the ports.
  put(SetupDialog::host_var, " logpc ");
  put(SetupDialog::rc_var, "2300");
  click(SetupDialog::save_button);
  EXPECT_EQ(take_toasts(SetupDialog::path),
            std::vector<std::string>{"PTT and keying are on the same port:\nplease use the other line (RTS / DTR) for PTT."});
  ASSERT_TRUE(app->setup_dialog());
  EXPECT_TRUE(dlg().open());
  EXPECT_EQ(stored()["ptt_port"], "") << "the ports are not stored";
  EXPECT_EQ(stored()["log_host"], "127.0.0.1") << "nor anything else of the refused dialog";
  EXPECT_EQ(stored()["log_rc_port"], 2241);
  click(SetupDialog::cancel_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["log_host"], "127.0.0.1") << "Cancel after the refusal keeps nothing";
}

// A NUL would cut the text where it is stored, shown or opened: refused, naming the field, with
// nothing stored.
TEST_F(SetupTest, ATextHoldingANulIsRefusedNamingItsField) {
  start({});
  open_dialog();
  // The length is given because the constructor that takes only a C string stops at the first NUL
  // and would yield plain "N".
  const std::string nul("N\0M", 3);
  const std::pair<std::string, std::string> cases[] = {
      {SetupDialog::host_var, "Log4OM PC"},
      {dlg().station_var("my_name"), "My name"},
      {dlg().station_var("my_wx"), "WX"},
      {SetupDialog::emu_device_var, "WinKeyer emulation device"},
  };
  for (const auto& [var, field] : cases) {
    // The old text is put back at the end of each round, so that only one field is wrong at a
    // time. Otherwise a later round could report the field of an earlier one.
    const std::string before = tk()({"set", var}).str();
    put(var, nul);
    click(SetupDialog::save_button);
    EXPECT_EQ(take_toasts(SetupDialog::path),
              std::vector<std::string>{field + ": the text holds a NUL character, which cannot be stored.\n"
                                               "Remove it and try again."});
    EXPECT_TRUE(dlg().open()) << field;
    put(var, before);
  }
  // A pending save would mean that the record was changed and only the file not yet written.
  // Checking this finds a change that the file itself would not show yet.
  EXPECT_FALSE(app->core().save_pending()) << "nothing stored";
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
}

// ---- network keying ----

TEST_F(SetupTest, NetworkKeyingIsSwitchedOnHereAndAllNetworksCarryAWarning) {
  start({});
  open_dialog();
  const std::string all = ".setup.tabs.keying.net.listen.all", local = ".setup.tabs.keying.net.listen.local";
  EXPECT_EQ(get(SetupDialog::net_on_var), "0");
  EXPECT_EQ(get(SetupDialog::net_port_var), "6789");
  EXPECT_EQ(get(SetupDialog::net_listen_var), "127.0.0.1");
  EXPECT_EQ(cget(SetupDialog::net_warning, "-text"), "");
  // The radio button is clicked rather than its variable set, so this covers the button's value as
  // well as the warning that follows from it. Going back to the local choice must clear the
  // warning again.
  click(all);
  EXPECT_EQ(get(SetupDialog::net_listen_var), "0.0.0.0");
  EXPECT_EQ(cget(SetupDialog::net_warning, "-text"), SetupDialog::NET_WARNING_TEXT);
  click(local);
  EXPECT_EQ(cget(SetupDialog::net_warning, "-text"), "");

  // Port 0 asks the system for any free port, which the probe then reports. The inner block ends
  // the probe's life before Save, because the application has to bind the same port itself.
  int free_port = 0;
  {
    UdpListener probe;
    ASSERT_TRUE(probe.open("127.0.0.1", 0).ok());
    free_port = probe.port();
  }
  put(SetupDialog::net_on_var, "1");
  put(SetupDialog::net_port_var, std::to_string(free_port));
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  // The listener's port is compared with the chosen one as soon as the dialog is gone, which shows
  // that Save started it in the running application. A port of 0, as checked at the end, stands
  // for a closed listener.
  EXPECT_EQ(app->net_keyer().port(), free_port) << "listening at once";
  EXPECT_EQ(stored()["cwdaemon_enabled"], true);
  EXPECT_EQ(stored()["cwdaemon_port"], free_port);
  EXPECT_EQ(stored()["cwdaemon_listen"], "127.0.0.1");

  open_dialog();
  put(SetupDialog::net_on_var, "0");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(app->net_keyer().port(), 0) << "switched off, nothing listens";
}

// Who else may key: checked before anything is stored, a malformed entry named in the message.
TEST_F(SetupTest, LoggersAllowedFromOtherPcsAreCheckedAndStored) {
  start({{"cwdaemon_listen", "0.0.0.0"}});
  open_dialog();
  EXPECT_EQ(get(SetupDialog::net_allow_var), "");
  EXPECT_EQ(cget(".setup.tabs.keying.net.l_allow", "-text"), "Loggers allowed from:");
  // Each text breaks the rule in another way: a part above 255, a prefix longer than 32 bits, and
  // a host name. The first also shows that a blank separates entries and that the message quotes
  // just the bad one, not the good network before it.
  const struct {
    std::string typed, message;
  } refused[] = {
      {"192.168.1.0/24 10.0.0.300", "\"10.0.0.300\""},
      {"192.168.1.0/33", "\"192.168.1.0/33\""},
      {"dl1abc.example.org", "\"dl1abc.example.org\""},
  };
  for (const auto& c : refused) {
    put(SetupDialog::net_allow_var, c.typed);
    click(SetupDialog::save_button);
    EXPECT_EQ(take_toasts(SetupDialog::path),
              std::vector<std::string>{"Loggers allowed from: " + c.message +
                                       " is neither an IPv4 address nor a network such as 192.168.1.0/24"})
        << c.typed;
    EXPECT_TRUE(tk()({"winfo", "exists", SetupDialog::path}).str() == "1") << "the dialog stays";
    EXPECT_EQ(stored()["cwdaemon_allow"], "") << "nothing stored";
  }
  // The blanks around the whole text go, while the comma and the blank inside stay as typed. The
  // next dialog therefore shows the list in the operator's own form.
  put(SetupDialog::net_allow_var, "  192.168.1.0/24, 10.0.0.7 ");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["cwdaemon_allow"], "192.168.1.0/24, 10.0.0.7");
  open_dialog();
  EXPECT_EQ(get(SetupDialog::net_allow_var), "192.168.1.0/24, 10.0.0.7");
  click(SetupDialog::cancel_button);
  ASSERT_TRUE(dialog_gone());
}

// ---- Keyspark as a WinKeyer for a logger ----

// Stands for one end of a socat pair: a pty whose master the test holds.
class PairEnd {
 public:
  // The slave's path is taken only after grantpt and unlockpt have succeeded, since the slave
  // cannot be opened before. On any failure slave_ stays empty, which the tests assert on before
  // using it. ptsname returns a shared buffer, so its text is copied at once.
  PairEnd() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) slave_ = ::ptsname(master_);
  }
  // Closing the master ends the pty, and its slave path goes with it. A PairEnd must therefore
  // outlive every use of slave().
  ~PairEnd() {
    if (master_ >= 0) ::close(master_);
  }
  // A copy would hold the same descriptor and close it a second time, perhaps after the number had
  // been given to another file.
  PairEnd(const PairEnd&) = delete;
  PairEnd& operator=(const PairEnd&) = delete;
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

class SetupEmulationTest : public SetupTest {
 protected:
  std::string target() { return cget(SetupDialog::emu_target, "-text"); }
  bool can_copy() { return !disabled(SetupDialog::emu_copy_button); }
  /// Types into the device entry as the operator does: the entry's own text changes.
  void type_device(const std::string& text) {
    // The text is changed in two steps, so whatever follows the entry also sees it empty for a
    // moment. Only the state after the insert counts for the checks.
    tk()({SetupDialog::emu_device_entry, "delete", 0, "end"});
    tk()({SetupDialog::emu_device_entry, "insert", 0, text});
  }
  std::string clipboard() { return tk()({"clipboard", "get", "-displayof", SetupDialog::path}).str(); }
  /// Opens the dialog on the tab of the emulation, where the clicks reach its controls.
  void open_emulation() {
    open_dialog();
    // The emulation's controls are on the third tab, index 2. Tests that only set variables or
    // type into the entry through its own commands can do without this and use open_dialog().
    click_tab(2);
    ASSERT_EQ(current_tab(), 2);
  }
};

TEST_F(SetupEmulationTest, TheSwitchAndTheDeviceAreShownAndSavedIntoTheRecord) {
  start({});
  open_emulation();
  const std::string g = SetupDialog::emu_group;
  EXPECT_EQ(tk()({SetupDialog::tabs, "tab", 2, "-text"}).str(), "  Loggers  ");
  EXPECT_EQ(cget(g, "-text"), " WinKeyer emulation ");
  EXPECT_EQ(cget(g + ".on", "-text"), "Act as a WinKeyer for a logger");
  EXPECT_EQ(cget(g + ".l_device", "-text"), "Device:");
  EXPECT_EQ(cget(g + ".l_target", "-text"), "Logger's port:");
  EXPECT_EQ(cget(SetupDialog::emu_device_entry, "-width"), "42");
  EXPECT_EQ(get(SetupDialog::emu_on_var), "0");
  EXPECT_EQ(get(SetupDialog::emu_device_var), "");

  const std::string path = dir.file("wk");
  click(g + ".on");
  type_device("  " + path + " ");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["winkeyer_emulation"], true);
  EXPECT_EQ(stored()["winkeyer_emulation_device"], path) << "the blanks around go";

  // The second round starts from the stored values, so the click now switches the emulation off.
  // It also shows that an emptied device is stored as empty and does not leave the old path
  // behind.
  open_emulation();
  EXPECT_EQ(get(SetupDialog::emu_on_var), "1");
  EXPECT_EQ(get(SetupDialog::emu_device_var), path);
  EXPECT_EQ(target(), path);
  click(g + ".on");
  type_device("");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["winkeyer_emulation"], false);
  EXPECT_EQ(stored()["winkeyer_emulation_device"], "");
}

// The line under the device says what to enter in the logger, as the operator types.
TEST_F(SetupEmulationTest, TheLoggersPortFollowsTheDeviceAsTyped) {
  const PairEnd pair;
  ASSERT_FALSE(pair.slave().empty());
  // socat's link=/tmp/wk-a: a link to a pty that Keyspark did not make.
  const std::string socat_link = dir.file("wk-a");
  ASSERT_EQ(::symlink(pair.slave().c_str(), socat_link.c_str()), 0);
  // A running emulation's own link: what the logger opens, though it leads to a pty as well.
  const std::string ours = dir.file("ours");
  // The port must stay open until the table has been worked through, because the path `ours` is
  // told apart from a foreign link only as a running emulation's link.
  auto port = WinkeyerEmulationPort::open(ours, [](auto) {}, [](bool) {});
  ASSERT_TRUE(port.ok()) << port.error();
  // This check follows links, so it confirms that `ours` leads to a character device just as
  // socat_link does. The kind of file alone cannot separate the two cases in the table below.
  ASSERT_TRUE(std::filesystem::is_character_file(ours));

  start({{"winkeyer_emulation_device", ""}});
  open_dialog();
  ASSERT_FALSE(default_emulation_device().empty());
  EXPECT_EQ(target(), default_emulation_device()) << "nothing typed: the default path";
  EXPECT_TRUE(can_copy());
  // A path that does not exist yet is shown trimmed and can be copied. A foreign pty, named
  // directly or through a link, is one end of a pair whose other end is unknown, so the line only
  // describes it and copying is off. A text of blanks counts as empty and gives the default.
  const struct {
    std::string typed, shown;
    bool copy;
  } cases[] = {
      {dir.file("new/wk"), dir.file("new/wk"), true},
      {"  " + dir.file("wk") + "  ", dir.file("wk"), true},
      {pair.slave(), "the other end of the pair of " + pair.slave(), false},
      {socat_link, "the other end of the pair of " + socat_link, false},
      {ours, ours, true},
      {"   ", default_emulation_device(), true},
  };
  for (const auto& c : cases) {
    type_device(c.typed);
    EXPECT_EQ(target(), c.shown) << c.typed;
    EXPECT_EQ(can_copy(), c.copy) << c.typed;
  }
}

TEST_F(SetupEmulationTest, CopyPutsWhatTheLoggerOpensOnTheClipboard) {
  const PairEnd pair;
  ASSERT_FALSE(pair.slave().empty());
  start({});
  open_emulation();
  click(SetupDialog::emu_copy_button);
  EXPECT_EQ(clipboard(), default_emulation_device());
  // The name holds Tcl's command brackets, a variable and an unmatched brace. If it were run as a
  // script on its way to the clipboard, ::ran would exist afterwards.
  const std::string odd = dir.file("wk [set ::ran 1] $x {");
  type_device(odd);
  click(SetupDialog::emu_copy_button);
  EXPECT_EQ(clipboard(), odd) << "literally";
  EXPECT_EQ(tk()({"info", "exists", "::ran"}).str(), "0");
  // A pair's end: the logger opens the other end, which Keyspark cannot name; the clipboard stays.
  type_device(pair.slave());
  EXPECT_FALSE(can_copy());
  // A disabled button ignores the click, which proves nothing about the method behind it. The
  // method is therefore also called directly, and it has to leave the clipboard alone by itself.
  click(SetupDialog::emu_copy_button);
  dlg().copy_emulation_target();
  EXPECT_EQ(clipboard(), odd);
}

TEST_F(SetupEmulationTest, ADeviceThatIsNoFullPathIsRefused) {
  start({});
  open_dialog();
  for (const std::string typed : {"wk", "./wk", "~/wk", "COM20", "dev/ttyUSB0"}) {
    // The form of a path is checked with the emulation switched off too, so that a useless device
    // cannot be stored and come to light only when the switch is turned on later. A leading "~" is
    // not expanded.
    for (const char* on : {"0", "1"}) {
      put(SetupDialog::emu_on_var, on);
      type_device(typed);
      click(SetupDialog::save_button);
      EXPECT_EQ(take_toasts(SetupDialog::path),
                std::vector<std::string>{
                    "WinKeyer emulation device: enter a full path such as /tmp/wk-a, or nothing for the default."})
          << typed;
      EXPECT_TRUE(dlg().open()) << typed;
    }
  }
  EXPECT_FALSE(app->core().save_pending()) << "nothing stored";
  type_device(dir.file("wk"));
  put(SetupDialog::emu_on_var, "0");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["winkeyer_emulation_device"], dir.file("wk"));
}

// Windows has no path of its own to offer: the line tells of the COM port pair, and only a COM
// port's name is taken.
TEST(SetupEmulationTarget, WindowsNamesThePairAndTakesComPortsOnly) {
  // These two functions work on text alone, so the Windows rules can be tested on any platform,
  // without a window or a fixture.
  EXPECT_EQ(windows_logger_target("").text, "a COM port pair is needed (e.g. com0com)");
  EXPECT_EQ(windows_logger_target(" COM20 ").text, "the other end of the COM port pair of COM20");
  EXPECT_EQ(windows_logger_target("COM20").copy, "") << "Keyspark cannot know the other end's name";
  const std::string refused = "enter Keyspark's end of a COM port pair, such as COM20.";
  // The switch matters only for an empty text, which is fine while the emulation is off and
  // refused when it is on. A wrong name such as "/tmp/wk" is refused either way. Behind the device
  // prefix exactly one non-empty name is taken, so the prefix alone and a name with a further
  // backslash both fail.
  const struct {
    const char* typed;
    bool enabled;
    std::string problem;
  } cases[] = {
      {"", false, ""},
      {"", true, refused},
      {"COM20", true, ""},
      {"com7", true, ""},
      {" COM250 ", true, ""},
      {"\\\\.\\COM21", true, ""},
      {"\\\\.\\CNCA0", true, ""},  // com0com's own name, in the device namespace
      {"COM", true, refused},
      {"COMX", true, refused},
      {"COM2a", true, refused},
      {"CNCA0", true, ""},
      {"20", true, refused},
      {"/tmp/wk", false, refused},
      {"\\\\.\\", true, refused},
      {"\\\\.\\a\\b", true, refused},
      {"C:\\wk", true, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_device_problem(c.typed, c.enabled), c.problem) << c.typed;
}

// ---- the keying output ----

class OutputTest : public SetupTest {
 protected:
  /// Whether grid shows `w` (a removed widget has no manager).
  bool shown(const std::string& w) { return tk()({"winfo", "manager", w}).str() == "grid"; }
  std::vector<std::string> listed() { return items(tk()({SetupDialog::model_list, "get", 0, "end"})); }
  /// A click on row `row` of the model list, where the list draws it.
  void click_model_row(int row) {
    // bbox returns an empty result for a row that is scrolled out of view, so the row is brought
    // into view first. Its answer is x, y, width and height, and the 2 added to x and y puts the
    // click inside the row.
    tk()({SetupDialog::model_list, "see", row});
    tk()({"update", "idletasks"});
    const std::vector<tk::Obj> box = tk()({SetupDialog::model_list, "bbox", row}).items();
    ASSERT_EQ(box.size(), 4u) << "row " << row << " not on show";
    const int x = std::stoi(box[0].str()) + 2, y = std::stoi(box[1].str()) + 2;
    tk()({"event", "generate", SetupDialog::model_list, "<ButtonPress-1>", "-x", x, "-y", y});
    tk()({"event", "generate", SetupDialog::model_list, "<ButtonRelease-1>", "-x", x, "-y", y, "-state", BUTTON1});
    tk()({"update"});
  }
  void choose_output(const char* kind) {
    click(dlg().output_radios.at(kind));
    // The chosen output's fields are mapped before the next click reaches them.
    tk()({"update"});
  }
  // The port row and the lead row belong to the same group but are shown by different rules: the
  // port row goes with the serial lines as output, while the times stay for every output.
  const std::string PTT_PORT_ROW = std::string(SetupDialog::ptt_group) + ".port";
  const std::string LEAD_ROW = std::string(SetupDialog::ptt_group) + ".lead";
};

TEST_F(OutputTest, OnlyTheChosenOutputsFieldsShowAndARadioWithoutAKeyerBringsTheLinesBack) {
  start({{"hamlib_model", 3073}});
  open_dialog();
  EXPECT_EQ(get(SetupDialog::output_var), "lines");
  for (const auto& [kind, text] : std::map<std::string, std::string>{
           {"lines", "Serial lines (RTS/DTR)"}, {"winkeyer", "WinKeyer"}, {"hamlib", "Radio (Hamlib CAT)"}})
    EXPECT_EQ(cget(dlg().output_radios.at(kind), "-text"), text);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool lines, ptt_port, winkeyer, radio;
    std::string note;
  };
  // The note and the keying lines belong together. For a radio that cannot send text, the note
  // explains why the group of the serial lines has come back.
  const std::string no_morse = SetupDialog::NO_MORSE_NOTE;
  // With model 1020 the key lines show but the PTT port row does not, so `lines` and `ptt_port`
  // differ in that step alone. The order matters, as the two model steps need the radio output
  // that the step before them has chosen.
  const Step steps[] = {
      {"the lines", [] {}, true, true, false, false, ""},
      {"a WinKeyer", [&] { choose_output("winkeyer"); }, false, false, true, false, ""},
      {"a radio whose keyer keys", [&] { choose_output("hamlib"); }, false, false, false, true, ""},
      {"a radio whose keyer takes no text", [&] { ASSERT_TRUE(dlg().choose_model(1020)); }, true, false, false, true,
       no_morse},
      {"back to one that keys", [&] { ASSERT_TRUE(dlg().choose_model(2031)); }, false, false, false, true, ""},
      {"the lines again", [&] { choose_output("lines"); }, true, true, false, false, ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.act();
    EXPECT_EQ(shown(SetupDialog::key_group), st.lines);
    EXPECT_EQ(shown(SetupDialog::winkeyer_group), st.winkeyer);
    EXPECT_EQ(shown(SetupDialog::radio_group), st.radio);
    EXPECT_EQ(shown(PTT_PORT_ROW), st.ptt_port);
    EXPECT_TRUE(shown(LEAD_ROW)) << "the PTT times are every output's";
    EXPECT_EQ(cget(SetupDialog::model_note, "-text"), st.note);
  }
  click(SetupDialog::cancel_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["output"], "lines") << "Cancel keeps the output";
}

TEST_F(OutputTest, TheModelSearchFiltersTheListAndTheModelPickedIsSaved) {
  start({{"output", "hamlib"}, {"hamlib_model", 2}});
  open_dialog();
  EXPECT_EQ(listed(), (std::vector<std::string>{"Hamlib Dummy", "Hamlib NET rigctl", "Icom IC-7300", "Icom IC-730",
                                                "Kenwood TS-590S", "Yaesu FT-817"}));
  EXPECT_EQ(cget(SetupDialog::model_label, "-text"), "Hamlib NET rigctl  (Hamlib 2)");
  // Rows count from 0, and the stored model 2 is the second one in the list, so the selected row
  // is 1.
  EXPECT_EQ(items(tk()({SetupDialog::model_list, "curselection"})), std::vector<std::string>{"1"});
  // Each word has to occur somewhere in the name, whatever its case: "icom" and "73" both occur in
  // the two Icom rows. "ic 817" finds nothing, because the one name with 817 has no "ic" in it.
  const std::pair<const char*, std::vector<std::string>> searches[] = {
      {"icom", {"Icom IC-7300", "Icom IC-730"}},
      {"  ICOM   73 ", {"Icom IC-7300", "Icom IC-730"}},  // every word, any case
      {"3073", {"Icom IC-7300"}},                         // the model's number
      {"ic 817", {}},
      {"yaesu", {"Yaesu FT-817"}},
      {"", {"Hamlib Dummy", "Hamlib NET rigctl", "Icom IC-7300", "Icom IC-730", "Kenwood TS-590S", "Yaesu FT-817"}},
  };
  for (const auto& [typed, want] : searches) {
    tk()({SetupDialog::model_search, "delete", 0, "end"});
    tk()({SetupDialog::model_search, "insert", 0, typed});
    EXPECT_EQ(listed(), want) << "\"" << typed << "\"";
    EXPECT_EQ(dlg().model(), 2) << "a search alone picks nothing";
  }
  // The last search of the loop was empty, so this insert makes the text exactly "yaesu". Row 0 of
  // the filtered list is then another model than row 0 of the full list, and a pick by the wrong
  // index would be noticed.
  tk()({SetupDialog::model_search, "insert", 0, "yaesu"});
  click_model_row(0);
  EXPECT_EQ(dlg().model(), 1020);
  EXPECT_EQ(cget(SetupDialog::model_label, "-text"), "Yaesu FT-817  (Hamlib 1020)");
  EXPECT_EQ(cget(SetupDialog::model_note, "-text"), SetupDialog::NO_MORSE_NOTE) << "said at once";
  EXPECT_TRUE(shown(SetupDialog::key_group));
  // A search that hides the chosen model keeps it chosen.
  tk()({SetupDialog::model_search, "delete", 0, "end"});
  tk()({SetupDialog::model_search, "insert", 0, "icom"});
  EXPECT_EQ(dlg().model(), 1020);
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["hamlib_model"], 1020);
  EXPECT_EQ(stored()["output"], "hamlib");
}

TEST_F(OutputTest, TheDialogShowsTheStoredOutputAndEveryOutputSettingReachesTheFile) {
  port_list = {{"/dev/ttyUSB0", "FT232R USB UART"}, {"/dev/ttyACM1", "IC-7300 CI-V"}};
  start({{"port", "/dev/ttyUSB0"},
         {"output", "hamlib"},
         {"winkeyer_port", "/dev/ttyACM1"},
         {"hamlib_model", 1020},
         {"hamlib_device", "/dev/ttyUSB1"},
         {"hamlib_baud", 38400},
         {"hamlib_ptt", false}});
  open_dialog();
  EXPECT_EQ(get(SetupDialog::output_var), "hamlib");
  // The variable holds the whole list entry while the settings hold only the device name, so the
  // dialog has to find the entry that belongs to the stored port.
  EXPECT_EQ(get(SetupDialog::wk_port_var), ACM1) << "its entry in the list";
  EXPECT_EQ(values(SetupDialog::wk_port_cb), (std::vector<std::string>{USB0, ACM1}));
  EXPECT_EQ(get(SetupDialog::wk_pot_var), "0");
  EXPECT_EQ(get(SetupDialog::wk_ptt_var), "1");
  EXPECT_EQ(get(SetupDialog::radio_device_var), "/dev/ttyUSB1");
  EXPECT_EQ(get(SetupDialog::radio_baud_var), "38400");
  EXPECT_EQ(get(SetupDialog::radio_ptt_var), "0");
  EXPECT_EQ(cget(SetupDialog::model_note, "-text"), SetupDialog::NO_MORSE_NOTE) << "from the start";
  EXPECT_EQ(values(SetupDialog::radio_baud_cb),
            (std::vector<std::string>{"Default", "300", "600", "1200", "2400", "4800", "9600", "19200", "38400",
                                      "57600", "115200"}));
  EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SetupDialog::model_search; }));

  // Every output's values are stored, the chosen output's and the others'.
  choose_output("winkeyer");
  // Typed, as a pty would be; a path that is no device, so that nothing real is opened.
  put(SetupDialog::wk_port_var, "/dev/pts/keyspark-no-such-pty");
  // The two clicks turn the values checked above around: the pot goes from 0 to 1 and the PTT from
  // 1 to 0. The stored values below are therefore true and false.
  click(".setup.tabs.keying.wk.pot");
  click(".setup.tabs.keying.wk.ptt");
  put(SetupDialog::radio_device_var, " 192.168.1.5:4532 ");
  // Index 0 is the entry "Default", which is stored as the number 0 and not as its text.
  tk()({SetupDialog::radio_baud_cb, "current", 0});
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  ASSERT_TRUE(ports_settled());
  EXPECT_EQ(stored()["output"], "winkeyer");
  EXPECT_EQ(stored()["winkeyer_port"], "/dev/pts/keyspark-no-such-pty");
  EXPECT_EQ(stored()["winkeyer_pot"], true);
  EXPECT_EQ(stored()["winkeyer_ptt"], false);
  EXPECT_EQ(stored()["hamlib_model"], 1020);
  EXPECT_EQ(stored()["hamlib_device"], "192.168.1.5:4532");
  EXPECT_EQ(stored()["hamlib_baud"], 0);
  EXPECT_EQ(stored()["hamlib_ptt"], false);
  // The output is applied at Save: the WinKeyer keys now, and the lines' ports are closed.
  EXPECT_EQ(app->core().output().label(), "WinKeyer /dev/pts/keyspark-no-such-pty");
  EXPECT_FALSE(app->core().ports().keying_open());

  // A WinKeyer picked from the list is stored by its device name; an unknown model is named by its number.
  ASSERT_TRUE(pump([&] { return !app->core().save_pending(); }));
  // The number 9999 belongs to no model in radio_list. The dialog has to show it by its number and
  // write it back at Save, although no row of the list can be selected for it.
  app->change_settings([](SettingsRecord& r) { r.set(setting::HAMLIB_MODEL, 9999); });
  open_dialog();
  EXPECT_EQ(get(SetupDialog::wk_port_var), "/dev/pts/keyspark-no-such-pty") << "typed, it stays as typed";
  EXPECT_EQ(cget(SetupDialog::model_label, "-text"), "Model 9999  (not known to this Hamlib)");
  choose(SetupDialog::wk_port_cb, USB0);
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["winkeyer_port"], "/dev/ttyUSB0");
  EXPECT_EQ(stored()["hamlib_model"], 9999) << "kept until another is picked";
}

TEST_F(OutputTest, ADeviceOutputWithoutItsDeviceIsRefused) {
  start({{"hamlib_device", "localhost:4532"}});
  struct Case {
    const char* kind;
    const char* var;
    const char* blank;
    std::string message;
  };
  // A text of blanks is refused like an empty one. For both outputs the message begins with the
  // name of the field, so the operator knows which one to fill in.
  const Case cases[] = {
      {"winkeyer", SetupDialog::wk_port_var, "", "WinKeyer port: please choose the WinKeyer's port or type its device."},
      {"winkeyer", SetupDialog::wk_port_var, "   ",
       "WinKeyer port: please choose the WinKeyer's port or type its device."},
      {"hamlib", SetupDialog::radio_device_var, "  ",
       "Radio device: please enter the radio's serial device, or host:port for NET rigctl."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " \"" + c.blank + "\"");
    open_dialog();
    choose_output(c.kind);
    put(c.var, c.blank);
    // The valid change of the lead time is the probe for a partial save: after the refusal the
    // stored value must still be 50, not 120.
    put(SetupDialog::lead_var, "120");
    click(SetupDialog::save_button);
    EXPECT_EQ(take_toasts(SetupDialog::path), std::vector<std::string>{c.message});
    EXPECT_TRUE(dlg().open());
    EXPECT_EQ(stored()["output"], "lines") << "nothing stored";
    EXPECT_EQ(stored()["ptt_lead_ms"], 50);
    click(SetupDialog::cancel_button);
    ASSERT_TRUE(dialog_gone());
  }
  // The lines need neither.
  open_dialog();
  // The device fields are checked only for the output that is chosen. With the serial lines both
  // may be empty, and Save then clears the stored radio device.
  put(SetupDialog::wk_port_var, "");
  put(SetupDialog::radio_device_var, "");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["hamlib_device"], "");
}

TEST_F(OutputTest, WithoutHamlibTheRadioChoiceSaysSoAndAStoredRadioIsKept) {
  // An empty radio list is how the fixture presents a system without Hamlib, and it has to be
  // emptied before start().
  radio_list.clear();
  start({{"output", "hamlib"}, {"hamlib_model", 3073}, {"hamlib_device", "/dev/ttyUSB1"}});
  open_dialog();
  const std::string radio = dlg().output_radios.at("hamlib");
  EXPECT_EQ(cget(radio, "-text"), SetupDialog::NO_HAMLIB_CHOICE);
  EXPECT_TRUE(disabled(radio));
  EXPECT_FALSE(disabled(dlg().output_radios.at("winkeyer")));
  EXPECT_EQ(cget(SetupDialog::model_label, "-text"), SetupDialog::NO_HAMLIB_MODEL);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_TRUE(shown(SetupDialog::radio_group)) << "what the file holds is shown";
  // Save runs although the selected radio button is greyed out. Model and device must be written
  // back unchanged, so that one save without Hamlib does not lose a radio that was set up before.
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["output"], "hamlib");
  EXPECT_EQ(stored()["hamlib_model"], 3073);
  EXPECT_EQ(stored()["hamlib_device"], "/dev/ttyUSB1");
}

TEST_F(OutputTest, ADialogGrownByAnotherOutputsFieldsStaysOnTheScreen) {
  // The main window is placed low on the screen because the dialog opens relative to it. The
  // stored model 1020 is one without a keyer, so choosing the radio shows both the radio's fields
  // and the serial lines, the tallest case here.
  start({{"geometry", "900x440+20+600"}, {"hamlib_model", 1020}});
  open_dialog();
  ASSERT_TRUE(pump([&] { return tk()({"winfo", "ismapped", SetupDialog::path}).str() == "1"; }));
  const int screen = std::stoi(tk()({"winfo", "screenheight", "."}).str());
  auto bottom = [&] {
    tk()({"update"});
    return std::stoi(tk()({"winfo", "rooty", SetupDialog::path}).str()) +
           std::stoi(tk()({"winfo", "height", SetupDialog::path}).str());
  };
  // The requested height is compared before and after the choice. If the dialog did not grow, the
  // check of its lower edge would pass without testing anything.
  const int lines_height = std::stoi(tk()({"winfo", "reqheight", SetupDialog::path}).str());
  choose_output("hamlib");  // the radio's fields and, for a radio without a keyer, the lines' too
  ASSERT_GT(std::stoi(tk()({"winfo", "reqheight", SetupDialog::path}).str()), lines_height);
  // The window manager moves the window in its own time, so the lower edge is polled. bottom()
  // runs the event loop before it measures, and each poll thus sees the latest position.
  EXPECT_TRUE(pump([&] { return bottom() <= screen; })) << bottom() << " > " << screen;
}

TEST_F(OutputTest, ModelNamesWithTclSyntaxAreListedLiterally) {
  radio_list = {{"[set ::ran 1]", "{M} $x", 7, true}, {"A\\", "\"q\"", 8, false}};
  start();
  open_dialog();
  EXPECT_EQ(listed(), (std::vector<std::string>{"[set ::ran 1] {M} $x", "A\\ \"q\""}));
  // An opening bracket begins a character set in a glob pattern. The search has to compare it as a
  // plain character, or this text would not find the first model.
  tk()({SetupDialog::model_search, "insert", 0, "[set"});
  EXPECT_EQ(listed(), std::vector<std::string>{"[set ::ran 1] {M} $x"});
  EXPECT_EQ(tk()({"info", "exists", "::ran"}).str(), "0");
}

// ---- number checks ----

TEST_F(SetupTest, EveryNumberFieldTakesOnlyAWholeNumberInItsRange) {
  start();
  open_dialog();
  struct Field {
    const char* var;
    const char* name;
    int lo, hi;
    const char* key;
  };
  // The limits are part of the message as well as of the check, so changing a range in the dialog
  // means changing its row here.
  const Field fields[] = {
      {SetupDialog::lead_var, "PTT lead time", 0, 2000, "ptt_lead_ms"},
      {SetupDialog::tail_var, "PTT tail time", 0, 5000, "ptt_tail_ms"},
      {SetupDialog::max_var, "Transmit time limit", 0, 3600, "max_tx_s"},
      {SetupDialog::farns_var, "Farnsworth speed", 0, 80, "farnsworth_wpm"},
      {SetupDialog::weight_var, "Weight", 25, 75, "weight"},
      {SetupDialog::comp_var, "Keying compensation", 0, 15, "compensation_ms"},
      {SetupDialog::repeat_var, "Repeat gap", 1, 99, "auto_cq_interval_s"},
      {SetupDialog::digits_var, "Serial number digits", 1, 5, "serial_digits"},
      {SetupDialog::nr_var, "Serial number", 1, 99999, "serial"},
      {SetupDialog::rc_var, "Log4OM remote control port", 1, 65535, "log_rc_port"},
  };
  for (const Field& f : fields) {
    const std::string shown = get(f.var);
    const std::string message =
        std::string(f.name) + ": please enter a number " + std::to_string(f.lo) + " ... " + std::to_string(f.hi);
    // The range is tried one step outside at both ends, so for the weight 24 and 76 are refused.
    // The long row of nines does not fit a 64-bit integer and must give the same message instead
    // of wrapping round or being cut to some valid value.
    const std::string refused[] = {"", "   ", "abc", "12x", "1.5", "0x10", "1 2", std::to_string(f.lo - 1),
                                   std::to_string(f.hi + 1), "99999999999999999999999"};
    for (const std::string& text : refused) {
      SCOPED_TRACE(std::string(f.name) + " = \"" + text + "\"");
      put(f.var, text);
      const SettingsRecord before = app->settings();
      const KeyerTiming timing = app->core().keyer().timing();
      // _apply() is called directly because it does the checking and storing without closing the
      // window. All fields can then be tried in one dialog.
      EXPECT_FALSE(dlg()._apply());
      EXPECT_EQ(take_toasts(SetupDialog::path), std::vector<std::string>{message});
      EXPECT_TRUE(app->settings() == before) << "nothing stored";
      EXPECT_DOUBLE_EQ(app->core().keyer().timing().lead, timing.lead);
    }
    // The middle value, 50 for the weight, is typed with blanks before it and a tab behind it. It
    // shows that white space around a number is dropped, while the refused "1 2" shows that white
    // space inside is not.
    const int mid = (f.lo + f.hi) / 2;
    const std::pair<std::string, int> accepted[] = {
        {std::to_string(f.lo), f.lo}, {std::to_string(f.hi), f.hi}, {"  " + std::to_string(mid) + "\t", mid}};
    for (const auto& [text, value] : accepted) {
      SCOPED_TRACE(std::string(f.name) + " = \"" + text + "\"");
      put(f.var, text);
      EXPECT_TRUE(dlg()._apply());
      EXPECT_TRUE(take_toasts(SetupDialog::path).empty());
      EXPECT_EQ(stored()[f.key], value);
      EXPECT_TRUE(stored()[f.key].is_number_integer());
    }
    // The field gets back its first value, so that the last check below starts from a dialog with
    // no wrong entry left in it.
    put(f.var, shown);
  }
  // The first field in the check order is the one reported.
  put(SetupDialog::rc_var, "0");
  put(SetupDialog::tail_var, "x");
  EXPECT_FALSE(dlg()._apply());
  EXPECT_EQ(take_toasts(SetupDialog::path),
            std::vector<std::string>{"PTT tail time: please enter a number 0 ... 5000"});
}

TEST_F(SetupTest, ALog4omPcOfBlanksIsThisPc) {
  start();
  // Only the blanks around a text are removed. An address or a host name is stored as it stands,
  // and a text with nothing left falls back to the local machine.
  const std::pair<const char*, const char*> cases[] = {
      {"   ", "127.0.0.1"}, {"", "127.0.0.1"}, {"  10.0.0.5 ", "10.0.0.5"}, {"logger.local", "logger.local"}};
  for (const auto& [typed, want] : cases) {
    SCOPED_TRACE(std::string("\"") + typed + "\"");
    open_dialog();
    put(SetupDialog::host_var, typed);
    click(SetupDialog::save_button);
    ASSERT_TRUE(dialog_gone());
    EXPECT_EQ(stored()["log_host"], want);
  }
}

// ---- Save, Test, Cancel ----

TEST_F(SetupTest, SaveAppliesTimingAndReopensThePortsAtOnceAndCloses) {
  start({{"port", "/dev/ttyUSB0"}});
  // start() has already opened the keying port once. The count taken here lets the loop further
  // down look only at the openings that Save causes.
  const std::size_t opened = shelf.opens.size();
  open_dialog();
  put(SetupDialog::lead_var, "120");
  put(SetupDialog::tail_var, "450");
  put(SetupDialog::max_var, "90");
  put(SetupDialog::farns_var, "18");
  choose(SetupDialog::ptt_cb, ACM1);
  click(PTT_INVERT);
  click(SetupDialog::save_button);
  ASSERT_TRUE(ports_settled());

  const KeyerTiming t = app->core().keyer().timing();
  EXPECT_DOUBLE_EQ(t.lead, 0.12);
  EXPECT_DOUBLE_EQ(t.tail, 0.45);
  EXPECT_DOUBLE_EQ(t.max_tx, 90.0);
  EXPECT_EQ(t.farns, 18);
  // The levels are those given at the moment of opening. PTT uses DTR inverted, so its resting
  // level is high and /dev/ttyACM1 has to open with DTR true; opening it low would switch the
  // transmitter on. The keying port rests with both lines low.
  std::vector<std::tuple<std::string, bool, bool>> reopened;
  for (std::size_t i = opened; i < shelf.opens.size(); ++i) {
    reopened.emplace_back(shelf.opens[i].name, shelf.opens[i].rts, shelf.opens[i].dtr);
  }
  EXPECT_EQ(reopened, (std::vector<std::tuple<std::string, bool, bool>>{{"/dev/ttyUSB0", false, false},
                                                                          {"/dev/ttyACM1", false, true}}));
  EXPECT_EQ(label(StatusBar::port_label), "Key /dev/ttyUSB0 RTS   PTT /dev/ttyACM1 DTR inv.");
  ASSERT_TRUE(dialog_gone());
  EXPECT_FALSE(exists(SetupDialog::path));
  expect_dismantled();
}

// Weight, dah ratio and compensation sit under the Farnsworth speed, show the stored values, and
// Save hands them to the keyer's timing at once.
TEST_F(SetupTest, TheShapeOfTheMarksIsShownStoredAndKeyed) {
  start({{"weight", 60}, {"dah_ratio", 3.5}, {"compensation_ms", 4}});
  open_dialog();
  EXPECT_EQ(get(SetupDialog::weight_var), "60");
  EXPECT_EQ(get(SetupDialog::ratio_var), "3.5");
  EXPECT_EQ(get(SetupDialog::comp_var), "4");
  // grid info returns a dictionary of options, from which the row is taken. The comparison with
  // fixed rows keeps the fields in their order below one another.
  const auto row_of = [&](const std::string& w) { return tk()({"dict", "get", tk()({"grid", "info", w}), "-row"}).str(); };
  EXPECT_EQ(row_of(OPS + ".farns"), "1");
  EXPECT_EQ(row_of(OPS + ".weight"), "2");
  EXPECT_EQ(row_of(OPS + ".ratio"), "3");
  EXPECT_EQ(row_of(OPS + ".comp"), "4");
  EXPECT_EQ(tk()({OPS + ".ratio.spin", "cget", "-increment"}).str(), "0.1");
  // An arrow click steps on the 0.1 grid and shows one digit.
  tk()({OPS + ".ratio.spin", "invoke", "buttonup"});
  EXPECT_EQ(get(SetupDialog::ratio_var), "3.6");

  // A ratio out of range or not a number is refused with its range, and nothing is stored.
  for (const char* typed : {"4.6", "2,5", "x", ""}) {
    SCOPED_TRACE(typed);
    put(SetupDialog::ratio_var, typed);
    const SettingsRecord before = app->settings();
    EXPECT_FALSE(dlg()._apply());
    EXPECT_EQ(take_toasts(SetupDialog::path), std::vector<std::string>{"Dah ratio: please enter a number 2.5 ... 4.5"});
    EXPECT_TRUE(app->settings() == before);
  }

  put(SetupDialog::weight_var, "40");
  // The ratio is kept to one decimal, so 4.04 is stored as 4.0. It has to remain a floating-point
  // number in the file even when it is whole, which the type check below makes sure of.
  put(SetupDialog::ratio_var, " 4.04 ");
  put(SetupDialog::comp_var, "15");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["weight"], 40);
  EXPECT_EQ(stored()["dah_ratio"], 4.0);
  EXPECT_TRUE(stored()["dah_ratio"].is_number_float());
  EXPECT_EQ(stored()["compensation_ms"], 15);
  const KeyerTiming t = app->core().keyer().timing();
  EXPECT_EQ(t.weight, 40);
  EXPECT_DOUBLE_EQ(t.dah_ratio, 4.0);
  EXPECT_EQ(t.comp_ms, 15);
}

TEST_F(SetupTest, TheGapBetweenTheRoundsOfARepeatedMacroIsShownAndStored) {
  start({{"auto_cq_interval_s", 9}});
  open_dialog();
  EXPECT_EQ(get(SetupDialog::repeat_var), "9");
  EXPECT_EQ(tk()({"dict", "get", tk()({"grid", "info", OPS + ".repeat"}), "-row"}).str(), "5");
  put(SetupDialog::repeat_var, "12");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["auto_cq_interval_s"], 12);
}

TEST_F(SetupTest, CancelEscapeAndTheWindowsCloseButtonChangeNothing) {
  // Each way of closing gets a fresh application, so that a change that slipped through in one
  // round cannot hide in the starting state of the next.
  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const Way ways[] = {
      {"Cancel", [&] { click(SetupDialog::cancel_button); }},
      {"Escape", [&] { press_in(LEAD_SPIN, "Escape"); }},
      // What the window manager does for the title bar's close button.
      {"close button", [&] { tk()({tk()({"wm", "protocol", SetupDialog::path, "WM_DELETE_WINDOW"})}); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    // The shelf belongs to the fixture and keeps its records from the round before. It is emptied
    // so that the port counts of this round stand alone.
    shelf.opens.clear();
    shelf.ports.clear();
    start({{"port", "/dev/ttyUSB0"}});
    const SettingsRecord before = app->settings();
    const std::size_t opened = shelf.opens.size();
    open_dialog();
    put(SetupDialog::lead_var, "999");
    put(SetupDialog::style_var, "dark");
    put(dlg().station_var("my_name"), "JOHN");
    choose(SetupDialog::port_cb, ACM1);
    w.close();
    EXPECT_FALSE(exists(SetupDialog::path));
    ASSERT_TRUE(dialog_gone());
    expect_dismantled();
    EXPECT_TRUE(app->settings() == before);
    EXPECT_DOUBLE_EQ(app->core().keyer().timing().lead, 0.05);
    EXPECT_FALSE(theme(tk()).dark);
    // Choosing another keying port in the list must not open it, and Cancel has no reason to
    // reopen the old one, so the number of openings stays as it was.
    EXPECT_EQ(shelf.opens.size(), opened);
    open_dialog();
    EXPECT_EQ(get(SetupDialog::lead_var), "50") << "the next dialog shows the settings again";
    TearDown();
  }
}

TEST_F(SetupTest, TestAppliesAndKeysForTwoSecondsUnlessANumberIsWrong) {
  // Keying and PTT share one port, so one set of records shows both lines. The tail of 0 leaves no
  // hold time after the key goes up, and both lines can be read as soon as the test has ended.
  start({{"port", "/dev/ttyUSB0"}, {"ptt_port", "/dev/ttyUSB0"}, {"ptt_tail_ms", 0}});
  open_dialog();
  const std::size_t opened = shelf.opens.size();
  const std::size_t switched = shelf.ports.at("/dev/ttyUSB0")->count();
  put(SetupDialog::lead_var, "fast");
  click(SetupDialog::test_button);
  EXPECT_EQ(take_toasts(SetupDialog::path),
            std::vector<std::string>{"PTT lead time: please enter a number 0 ... 2000"});
  EXPECT_FALSE(app->core().keyer().test_active());
  EXPECT_EQ(shelf.opens.size(), opened) << "nothing applied";
  EXPECT_EQ(shelf.ports.at("/dev/ttyUSB0")->count(), switched) << "nothing keyed";

  put(SetupDialog::lead_var, "100");
  click(SetupDialog::test_button);
  ASSERT_TRUE(ports_settled());
  EXPECT_EQ(stored()["ptt_lead_ms"], 100);
  EXPECT_DOUBLE_EQ(app->core().keyer().timing().lead, 0.1);
  // One port that serves both roles is opened once, not once for each role, so exactly one opening
  // is added.
  ASSERT_EQ(shelf.opens.size(), opened + 1) << "reopened";
  // The port is looked up after the reopening, so that the line changes read below are those of
  // the port now in use.
  auto port = shelf.ports.at("/dev/ttyUSB0");
  EXPECT_TRUE(app->core().keyer().test_active());
  ASSERT_FALSE(port->changes_of("RTS").empty());
  EXPECT_TRUE(port->changes_of("RTS").back().level) << "key down";
  EXPECT_TRUE(port->changes_of("DTR").back().level) << "PTT on";
  EXPECT_TRUE(dlg().open()) << "Test keeps the dialog";
  ASSERT_TRUE(pump([&] { return !app->core().keyer().test_active(); }));
  EXPECT_FALSE(port->changes_of("RTS").back().level) << "key up after the test time";
  EXPECT_FALSE(port->changes_of("DTR").back().level);
}

TEST_F(SetupTest, ReturnInAnyFieldSaves) {
  start();
  struct Case {
    const char* where;
    int tab;
    std::string widget;
    std::function<void()> edit;
    const char* key;
    Json stored;
  };
  // The variable is set first and Return pressed afterwards in the widget. With the focus on the
  // "light" button and the variable at "dark", a Return that also pressed the button would store
  // "light"; on the check button it would turn the 1 back into 0.
  const Case cases[] = {
      {"a spin box", 0, LEAD_SPIN, [&] { put(SetupDialog::lead_var, "130"); }, "ptt_lead_ms", 130},
      {"the Log4OM PC", 0, HOST_ENTRY, [&] { put(SetupDialog::host_var, "10.1.1.1"); }, "log_host", "10.1.1.1"},
      {"the keying port list", 0, SetupDialog::port_cb, [&] { choose(SetupDialog::port_cb, USB0); }, "port",
       "/dev/ttyUSB0"},
      {"a station text", 1, MY + ".e_my_rig", [&] { put(dlg().station_var("my_rig"), "RIG IC7300"); }, "my_rig",
       "RIG IC7300"},
      // On X11 Tk's own Return would also toggle these.
      {"a check button", 1, OPS + ".cut", [&] { put(SetupDialog::cut_var, "1"); }, "cut_numbers", true},
      {"a radio button", 1, OPS + ".style.light", [&] { put(SetupDialog::style_var, "dark"); }, "style", "dark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    open_dialog();
    // A control on a hidden page cannot take the focus, so press_in() would wait in vain without
    // the change of tab.
    if (c.tab != 0) click_tab(c.tab);
    c.edit();
    press_in(c.widget, "Return");
    ASSERT_TRUE(dialog_gone());
    EXPECT_EQ(stored()[c.key], c.stored);
  }
}

// ---- tabs and style ----

TEST_F(SetupTest, TheTabShownLastIsRememberedForTheRun) {
  start();
  open_dialog();
  tk()({"update"});  // the notebook reports the tab it starts with
  EXPECT_EQ(current_tab(), 0);
  // The notebook also reports the tab it starts with. This must not count as a choice, so the
  // remembered tab stays empty until a tab is clicked.
  EXPECT_FALSE(app->setup_tab().has_value()) << "nothing remembered until the operator changes the tab";
  click_tab(1);
  EXPECT_EQ(app->setup_tab(), 1);
  click(SetupDialog::cancel_button);
  ASSERT_TRUE(dialog_gone());
  open_dialog();
  EXPECT_EQ(current_tab(), 1);
  click_tab(0);
  EXPECT_EQ(app->setup_tab(), 0);
  click(SetupDialog::cancel_button);
  ASSERT_TRUE(dialog_gone());
  // setup_tab() gives access to the stored value itself, so the test can plant an index beyond the
  // last tab. The dialog must then open on the first tab instead of failing.
  app->setup_tab() = 5;  // a tab that does not exist
  open_dialog();
  EXPECT_EQ(current_tab(), 0);
}

TEST_F(SetupTest, AStyleSwitchRecoloursAndAnUnchangedStyleDoesNot) {
  start();
  // The colours are read from widgets of the main window, because a switch of style has to reach
  // the windows that already exist and not only those built later.
  EXPECT_EQ(cget(SendEditor::path, "-background"), THEMES.at("light").text_bg);
  open_dialog();
  click_tab(1);
  click(OPS + ".style.dark");
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["style"], "dark");
  EXPECT_EQ(cget(SendEditor::path, "-background"), THEMES.at("dark").text_bg);
  EXPECT_EQ(cget(StatusBar::speed_label, "-foreground"), THEMES.at("dark").fg);

  // A dialog opened now is dark too, its note in the note colour.
  open_dialog();
  EXPECT_EQ(cget(SetupDialog::path, "-background"), THEMES.at("dark").bg);
  EXPECT_EQ(cget(SetupDialog::ptt_note, "-foreground"), THEMES.at("dark").note);
  EXPECT_EQ(cget(LEAD_SPIN, "-background"), THEMES.at("dark").field_bg);
  // Saving without a style change leaves the colours alone: a colour set by hand survives.
  tk()({SendEditor::path, "configure", "-background", "#123456"});
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(cget(SendEditor::path, "-background"), "#123456");
}

// ---- the settings file ----

TEST_F(SetupTest, EveryChangeReachesTheSettingsFileExactly) {
  start();
  const std::string cfg = dir.file("Keyspark.json");
  open_dialog();
  choose(SetupDialog::port_cb, USB0);
  click(KEY_LINE_DTR);
  click(KEY_INVERT);
  choose(SetupDialog::ptt_cb, ACM1);
  click(dlg().ptt_radios.at("RTS"));
  click(PTT_INVERT);
  put(SetupDialog::lead_var, "120");
  put(SetupDialog::tail_var, "450");
  put(SetupDialog::host_var, " 192.168.1.20 ");
  put(SetupDialog::rc_var, "2242");
  click_tab(1);
  put(SetupDialog::max_var, "90");
  put(SetupDialog::farns_var, "18");
  put(SetupDialog::nr_var, "42");
  put(SetupDialog::digits_var, "4");
  click(OPS + ".cut");
  click(OPS + ".hold_edit");
  click(OPS + ".top");
  click(OPS + ".style.dark");
  // The expectation begins with the default record, and each change made in the dialog is entered
  // by hand. A setting that the dialog altered without being asked would therefore show up as a
  // difference too.
  nlohmann::ordered_json expected = SettingsRecord().to_json();
  for (const StationField& f : STATION_FIELDS) {
    const std::string k(f.key);
    tk()({MY + ".e_" + k, "delete", 0, "end"});
    tk()({MY + ".e_" + k, "insert", 0, "  " + k + " text "});
    expected[k] = k + " text";  // blanks around go, the case stays
  }
  const std::string before = read_file(cfg);
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  // The file is written some time after the dialog has closed, so the test waits until its content
  // differs from the text read just before Save.
  ASSERT_TRUE(pump([&] { return read_file(cfg) != before; })) << "never saved";

  expected["port"] = "/dev/ttyUSB0";
  expected["line"] = "DTR";
  expected["invert"] = true;
  expected["ptt_port"] = "/dev/ttyACM1";
  expected["ptt_line"] = "RTS";
  expected["ptt_invert"] = true;
  expected["ptt_lead_ms"] = 120;
  expected["ptt_tail_ms"] = 450;
  expected["max_tx_s"] = 90;
  expected["farnsworth_wpm"] = 18;
  expected["serial"] = 42;
  expected["serial_digits"] = 4;
  expected["cut_numbers"] = true;
  expected["hold_edit"] = false;
  expected["always_on_top"] = true;
  expected["style"] = "dark";
  expected["log_host"] = "192.168.1.20";
  expected["log_rc_port"] = 2242;
  // The main window's geometry is saved along with the settings and depends on the window manager,
  // so it is taken from the live window instead of being written down.
  expected["geometry"] = tk()({"wm", "geometry", "."}).str();
  // The first comparison is by text, which also covers the order and the layout of the file. The
  // second reads the file back and compares the values, so that a mistake in writing cannot be
  // hidden by the same mistake in the expected text.
  EXPECT_EQ(read_file(cfg), SettingsRecord::from_json(expected).file_text());
  EXPECT_EQ(load_settings(cfg).record.to_json(), expected);
}

TEST_F(SetupTest, TextsWithTclSyntaxAreStoredLiterallyAndRunNothing) {
  port_list = {{"/dev/tty[exit]", "$x {\\ \" [set ::ran 1]"}};
  start();
  open_dialog();
  const std::string entry = "/dev/tty[exit]  -  $x {\\ \" [set ::ran 1]";
  EXPECT_EQ(values(SetupDialog::port_cb), (std::vector<std::string>{SIM, entry}));
  choose(SetupDialog::port_cb, entry);
  // The texts include single braces, a lone backslash and quotes, which upset a Tcl list or script
  // put together as plain text, besides commands and variables that would be replaced if the text
  // were evaluated.
  const std::map<std::string, std::string> texts = {
      {"my_name", "[exit]"},       {"my_qth", "$x"},         {"my_country", "{"},
      {"my_antenna", "\\"},        {"my_rig", "\"quoted\""}, {"my_power", "[set ::ran 1]"},
      {"my_wx", "} $::env(HOME) ["},
  };
  for (const auto& [key, text] : texts) tk()({MY + ".e_" + key, "insert", 0, text});
  tk()({HOST_ENTRY, "delete", 0, "end"});
  tk()({HOST_ENTRY, "insert", 0, "[set ::ran 1]$x{"});
  click(SetupDialog::save_button);
  ASSERT_TRUE(dialog_gone());
  EXPECT_EQ(stored()["port"], "/dev/tty[exit]");
  for (const auto& [key, text] : texts) {
    // The text was inserted at index 0 without emptying the entry, so the default text of the
    // field, if it has one, still follows it.
    const std::string old = SettingsRecord().to_json()[key].get<std::string>();
    EXPECT_EQ(stored()[key], text + old) << key;
  }
  EXPECT_EQ(stored()["log_host"], "[set ::ran 1]$x{");
  EXPECT_EQ(tk()({"info", "exists", "::ran"}).str(), "0");
  // Two of the texts and the port name hold "[exit]" or a command. Had one been run, either the
  // interpreter would be gone here or ::ran would exist.
  EXPECT_TRUE(tk().alive());
}

// ---- the window itself ----

TEST_F(SetupTest, OpensModalOverTheMainWindowShowingTheSettings) {
  start({{"line", "DTR"},
         {"invert", true},
         {"ptt_line", "RTS"},
         {"ptt_invert", true},
         {"ptt_lead_ms", 75},
         {"ptt_tail_ms", 400},
         {"max_tx_s", 120},
         {"farnsworth_wpm", 20},
         {"serial", 17},
         {"serial_digits", 2},
         {"cut_numbers", true},
         {"hold_edit", false},
         {"always_on_top", true},
         {"style", "dark"},
         {"log_host", "10.0.0.9"},
         {"log_rc_port", 2300},
         {"my_name", "JOHN"},
         {"my_wx", "WX RAIN 8C"}});
  open_dialog();
  // Tcl shows the switches as "1" and "0" where the file has true and false. my_rig was not given
  // at the start and has to appear empty.
  const std::pair<const char*, const char*> shown[] = {
      {SetupDialog::line_var, "DTR"},     {SetupDialog::inv_var, "1"},        {SetupDialog::ptt_line_var, "RTS"},
      {SetupDialog::ptt_inv_var, "1"},    {SetupDialog::lead_var, "75"},      {SetupDialog::tail_var, "400"},
      {SetupDialog::max_var, "120"},      {SetupDialog::farns_var, "20"},     {SetupDialog::nr_var, "17"},
      {SetupDialog::digits_var, "2"},     {SetupDialog::cut_var, "1"},        {SetupDialog::hold_edit_var, "0"},
      {SetupDialog::top_var, "1"},        {SetupDialog::style_var, "dark"},   {SetupDialog::host_var, "10.0.0.9"},
      {SetupDialog::rc_var, "2300"},
  };
  for (const auto& [var, text] : shown) EXPECT_EQ(get(var), text) << var;
  EXPECT_EQ(get(dlg().station_var("my_name")), "JOHN");
  EXPECT_EQ(get(dlg().station_var("my_wx")), "WX RAIN 8C");
  EXPECT_EQ(get(dlg().station_var("my_rig")), "");
  EXPECT_EQ(tk()({LEAD_SPIN, "get"}).str(), "75") << "the spin box shows it";

  EXPECT_EQ(tk()({"wm", "title", SetupDialog::path}).str(), "Keyspark - Setup");
  EXPECT_EQ(tk()({"wm", "transient", SetupDialog::path}).str(), ".");
  EXPECT_EQ(tk()({"grab", "current"}).str(), SetupDialog::path);
  EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SetupDialog::port_cb; }));
  // The dialog belongs 60 pixels to the right of the main window's corner and 40 below it. It is
  // placed through the window manager, so its position is polled and not read once.
  const int x = std::stoi(tk()({"winfo", "rootx", "."}).str()) + 60;
  const int y = std::stoi(tk()({"winfo", "rooty", "."}).str()) + 40;
  EXPECT_TRUE(pump([&] {
    return tk()({"winfo", "rootx", SetupDialog::path}).str() == std::to_string(x) &&
           tk()({"winfo", "rooty", SetupDialog::path}).str() == std::to_string(y);
  })) << tk()({"wm", "geometry", SetupDialog::path}).str();
}

TEST_F(SetupTest, ADialogDeletedWhileOpenLeavesNothingBehind) {
  start();
  open_dialog();
  // As the main window's teardown does.
  app->discard_setup();
  expect_dismantled();
  EXPECT_EQ(tk()({"info", "commands", "::ks::setup::*"}).str(), "");
  // The main window works on: its keys reach the editor again.
  type("e");
  EXPECT_EQ(editor_text(), "E");
}

TEST_F(SetupTest, DeviceNameOfAPortListText) {
  // The second value is what an empty text or the list's first entry stands for. Otherwise the
  // device ends where the separator begins, and a text without a separator, such as a typed path,
  // is returned whole.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"", SIM, SIM},
      {SIM_PORT.data(), SIM, SIM},
      {NO_PTT.data(), NONE, NONE},
      {"/dev/ttyUSB0  -  FT232R USB UART", SIM, "/dev/ttyUSB0"},
      {"/dev/ttyUSB7  -  (not available)", NONE, "/dev/ttyUSB7"},
      {"/dev/ttyS1", NONE, "/dev/ttyS1"},
  };
  for (const auto& [text, none, device] : cases) EXPECT_EQ(SetupDialog::_device(text, none), device) << text;
}

}  // namespace
}  // namespace keyspark
