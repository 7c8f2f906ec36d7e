#include "ui/status_bar.h"

#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

constexpr const char* RIGHT = ".status.right";
/// The separator between the speed and the state: it goes with the speed.
constexpr const char* SPEED_SEPARATOR = ".status.sep0";
constexpr int BUFFER_CHARS = 18;

int int_of(const tk::Obj& o) { return std::stoi(o.str()); }

}  // namespace

void StatusBar::build(tk::WindowScope& scope, std::vector<std::unique_ptr<Tooltip>>& tips) {
  const tk::Obj ui = font(UI_FONT);
  root_({"frame", frame, "-relief", "sunken", "-borderwidth", 1});
  root_({"pack", frame, "-side", "bottom", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({3, 6})});
  int separators = 0;
  auto separator = [&](const char* side) {
    const std::string path = ".status.sep" + std::to_string(separators++);
    root_({"frame", path, "-width", 2, "-borderwidth", 1, "-relief", "sunken"});
    root_({"pack", path, "-side", side, "-fill", "y", "-padx", 6, "-pady", 2});
  };
  root_({"label", speed_label, "-font", ui, "-anchor", "w"});
  root_({"pack", speed_label, "-side", "left", "-padx", tk::Obj::list({6, 0})});
  separator("left");
  // The state is packed before the labels on its right, which share a frame of their own: a
  // window too narrow even for the shortest texts squeezes them, the port first, and never the state.
  root_({"label", state_label, "-font", ui, "-anchor", "w"});
  set_widget_role(root_, state_label, "status");
  root_({"pack", state_label, "-side", "left", "-fill", "x", "-expand", 1});
  root_({"frame", RIGHT});
  root_({"pack", RIGHT, "-side", "right", "-fill", "y"});
  auto in_right = [&](const std::string& w, std::vector<tk::Obj> options) {
    std::vector<tk::Obj> words = {"pack", w, "-in", RIGHT, "-side", "left"};
    words.insert(words.end(), options.begin(), options.end());
    root_(words);
  };
  auto right_separator = [&] {
    const std::string path = ".status.sep" + std::to_string(separators++);
    root_({"frame", path, "-width", 2, "-borderwidth", 1, "-relief", "sunken"});
    in_right(path, {"-fill", "y", "-padx", 6, "-pady", 2});
  };
  right_separator();
  root_({"label", buffer_label, "-font", ui, "-anchor", "w", "-width", BUFFER_CHARS});
  in_right(buffer_label, {});
  right_separator();
  root_({"label", nr_label, "-font", ui, "-anchor", "w"});
  in_right(nr_label, {});
  tips.push_back(std::make_unique<Tooltip>(root_, nr_label,
                                           "Serial number {NR} for the macros\n(set in Setup, counts up with New QSO)"));
  right_separator();
  root_({"label", port_label, "-font", ui, "-anchor", "e"});
  in_right(port_label, {"-padx", 6});

  scope.def("::ks::status_fit", [this](auto) {
    _fit();
    return tk::Flow::go_on;
  });
  root_({"bind", frame, "<Configure>", "::ks::status_fit"});
}

void StatusBar::show(const StatusSnapshot& s) {
  shown_ = s;
  _fit();
}

void StatusBar::_fit() {
  if (!shown_) return;
  // Inside the frame's border; before the window is first mapped the line has no width yet,
  // and shows the full texts until it has.
  const int width = int_of(root_({"winfo", "width", frame})) - 2 * int_of(root_({frame, "cget", "-borderwidth"}));
  for (auto cut = StatusCut::none;; cut = static_cast<StatusCut>(static_cast<int>(cut) + 1)) {
    _apply(status_texts(*shown_, cut));
    if (width <= 1 || cut == STATUS_CUT_MOST || _wanted(frame) <= width) return;
  }
}

void StatusBar::_apply(const StatusTexts& t) {
  const bool speed_packed = !root_({"winfo", "manager", speed_label}).str().empty();
  if (t.speed.empty() && speed_packed) {
    root_({"pack", "forget", speed_label, SPEED_SEPARATOR});
  } else if (!t.speed.empty() && !speed_packed) {
    root_({"pack", speed_label, "-before", state_label, "-side", "left", "-padx", tk::Obj::list({6, 0})});
    root_({"pack", SPEED_SEPARATOR, "-after", speed_label, "-side", "left", "-fill", "y", "-padx", 6, "-pady", 2});
  }
  _set(speed_label, "-text", t.speed);
  _set(buffer_label, "-width", std::to_string(t.buffer_fixed_width ? BUFFER_CHARS : 0));
  _set(buffer_label, "-text", t.buffer);
  _set(nr_label, "-text", t.nr);
  if (t.state_unchanged) return;
  const Theme& th = theme(root_);
  const std::string& colour = t.colour == StateColour::ok     ? th.ok
                              : t.colour == StateColour::warn ? th.warn
                              : t.colour == StateColour::err  ? th.err
                                                              : th.fg;
  _set(state_label, "-text", t.state);
  // Always set: a style change gives the same role another colour.
  root_({state_label, "configure", "-foreground", colour});
  _set(port_label, "-text", t.port);
}

void StatusBar::_set(const char* label, const char* option, const std::string& value) {
  const std::string key = std::string(label) + " " + option;
  auto it = set_.find(key);
  if (it != set_.end() && it->second == value) return;
  root_({label, "configure", option, value});
  set_[key] = value;
}

int StatusBar::_wanted(const std::string& container) {
  int wanted = 0;
  for (const tk::Obj& slave : root_({"pack", "slaves", container}).items()) {
    const std::string w = slave.str();
    // A frame's own requested width follows its cells only once Tk is idle: they are summed here.
    const bool cells = !root_({"pack", "slaves", w}).items().empty();
    wanted += cells ? _wanted(w) : int_of(root_({"winfo", "reqwidth", w}));
    const std::vector<tk::Obj> info = root_({"pack", "info", w}).items();
    for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
      const std::string option = info[i].str();
      if (option != "-padx" && option != "-ipadx") continue;
      // One value is for either side, two are left and right.
      const std::vector<tk::Obj> pad = info[i + 1].items();
      if (pad.size() == 1) wanted += 2 * int_of(pad[0]);
      if (pad.size() == 2) wanted += int_of(pad[0]) + int_of(pad[1]);
    }
  }
  return wanted;
}

void StatusBar::show_test() {
  root_.ignoring_errors({state_label, "configure", "-text", "TEST - key down", "-foreground", theme(root_).err});
  // The next state shown sets its text again.
  set_.erase(std::string(state_label) + " -text");
}

}  // namespace keyspark
