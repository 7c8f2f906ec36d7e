// The main window under test: a real KeysparkApp in a real Tk on the test display, with its
// settings in a temporary folder and serial ports replaced by recording doubles.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "keying/test_doubles.h"
#include "settings/test_support.h"
#include "ui/keyspark_app.h"
#include "ui/ui_test_env.h"

namespace keyspark::testing {

/// Opens recording port doubles by name; names in `missing` cannot be opened.
struct PortShelf {
  struct Opened {
    std::string name;
    bool rts, dtr;
  };
  std::map<std::string, std::shared_ptr<RecordingPort>> ports;
  std::set<std::string> missing;
  std::vector<Opened> opens;
  /// Makes the port for a name instead of a recording one, when set.
  std::function<std::shared_ptr<SerialPort>(const std::string&)> make;
  // Ports are opened on the window's port worker while the test thread reads.
  std::mutex mu;

  Result<std::shared_ptr<SerialPort>> open(const std::string& name, bool rts, bool dtr) {
    std::lock_guard<std::mutex> g(mu);
    if (missing.count(name)) return Failure{"No such serial port: " + name};
    opens.push_back({name, rts, dtr});
    if (make) return make(name);
    auto p = std::make_shared<RecordingPort>();
    ports[name] = p;
    return std::shared_ptr<SerialPort>(p);
  }
};

class AppTest : public ::testing::Test {
 protected:
  /// Writes `settings` (members over the defaults) and starts the window on them.
  void start(const nlohmann::ordered_json& overrides = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json s = SettingsRecord().to_json();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) s[it.key()] = it.value();
    std::ofstream(dir.file("Keyspark.json")) << s.dump(2);
    root = make_root();
    ASSERT_TRUE(root);
    // Where a test expects errors with no caller, they go to it instead of failing the test.
    if (background_errors) root->on_background_error(background_errors);
    AppOptions o;
    o.cfg_path = dir.file("Keyspark.json");
    o.open_port = [this](const std::string& n, bool rts, bool dtr) { return shelf.open(n, rts, dtr); };
    // Never the real enumeration: it would open this machine's console port to probe it.
    o.list_ports = [this] { return port_list; };
    o.radio_models = [this] { return radio_list; };
    o.ui_clock = ui_clock;
    o.clock = keyer_clock;
    o.ask = [this](const std::string& title, const std::string& text) {
      questions.push_back(title + "|" + text);
      return answer;
    };
    app = std::make_unique<KeysparkApp>(*root, o);
    root->update();
    // Ports open on the window's port worker: the test goes on once they are in place.
    ASSERT_TRUE(ports_settled());
  }
  void TearDown() override {
    app.reset();
    root.reset();
  }

  tk::Interp& tk() { return *root; }
  /// A key press through Tk's event path on the editor, as the keyboard would send it.
  void press(const std::string& keysym, unsigned state = 0) {
    if (tk()({"focus"}).str() != SendEditor::path) {
      tk()({"focus", "-force", SendEditor::path});
      // Key events go to the focus window, which X sets asynchronously.
      EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; }));
    }
    tk()({"event", "generate", SendEditor::path, "<KeyPress>", "-keysym", keysym, "-state", static_cast<int>(state),
          "-when", "now"});
  }
  void type(std::string_view s) {
    static const std::map<char32_t, std::string> names = {
        {U' ', "space"},       {U'?', "question"},     {U'/', "slash"},      {U'=', "equal"},
        {U',', "comma"},       {U'.', "period"},       {U'<', "less"},       {U'>', "greater"},
        {U'[', "bracketleft"}, {U']', "bracketright"}, {U'$', "dollar"},     {U'{', "braceleft"},
        {U'}', "braceright"},  {U'\\', "backslash"},   {U'"', "quotedbl"},   {U'\n', "Return"}};
    for (char32_t c : utf8_to_u32(s)) {
      auto it = names.find(c);
      const bool shifted = std::string("?<>${}\"").find(static_cast<char>(c)) != std::string::npos;
      press(it != names.end() ? it->second : u32_to_utf8(c), shifted ? 1u : 0u);
    }
  }
  std::string editor_text() { return tk()({SendEditor::path, "get", "1.0", "end-1c"}).str(); }
  std::string label(const char* path) { return tk()({path, "cget", "-text"}).str(); }
  /// The invariant of the editing model: the text from the edit start to the end is the keyer's buffer.
  void expect_editor_matches_buffer(const std::string& where = "") {
    // The buffer and its taken count are read together; only this thread changes the editor.
    const KeyerBuffer b = app->core().queue().buffer();
    EXPECT_EQ(app->editor().pending_text(b.taken), u32_to_utf8(b.text)) << where;
  }
  /// Texts of the toasts shown so far over the main window.
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    const std::string kids = tk()({"winfo", "children", "."}).str();
    std::size_t at = 0;
    while ((at = kids.find(".ks_toast", at)) != std::string::npos) {
      const std::string w = kids.substr(at, kids.find(' ', at) - at);
      out.push_back(tk()({w + ".msg", "cget", "-text"}).str());
      at += w.size();
    }
    return out;
  }
  /// The settings as the file holds them.
  nlohmann::ordered_json stored() const { return app->settings().to_json(); }
  /// Runs the event loop until the ports asked for are in place or have failed.
  bool ports_settled() {
    return pump([&] { return !app->core().ports().opening(); });
  }
  /// Runs the event loop until `done`; false after `timeout` seconds.
  template <class Done>
  bool pump(Done done, double timeout = 10.0) {
    return pump_until(tk(), done, timeout);
  }

  TempDir dir;
  PortShelf shelf;
  /// Set before start() by a test that expects background errors.
  std::function<void(const std::string&)> background_errors;
  /// What the setup dialog's port lister finds.
  std::vector<PortInfo> port_list;
  /// The radio models the setup dialog offers.
  std::vector<RadioModel> radio_list = {{"Hamlib", "Dummy", 1, true},     {"Hamlib", "NET rigctl", 2, true},
                                        {"Icom", "IC-7300", 3073, true},   {"Icom", "IC-730", 3025, false},
                                        {"Kenwood", "TS-590S", 2031, true}, {"Yaesu", "FT-817", 1020, false}};
  std::vector<std::string> questions;
  bool answer = true;
  /// The windows' clock when a test sets one before start(); none: real time.
  std::shared_ptr<ManualClock> ui_clock;
  /// The transmit thread's clock when a test sets one before start(); none: real time.
  std::shared_ptr<KeyerClock> keyer_clock;
  std::unique_ptr<tk::Interp> root;
  std::unique_ptr<KeysparkApp> app;
};

}  // namespace keyspark::testing
