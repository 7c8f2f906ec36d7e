/*
 * Builds the status line as a row of packed Tk labels and later rewrites their texts in place.
 * build() has to come first, since show() and show_test() merely configure widgets by their fixed
 * paths and create nothing. The texts arrive ready-made in StatusTexts; what is added here is the
 * choice of colour from the interpreter's current theme. show_test() writes over the state label
 * directly, and its text stays until a show() that carries a new state.
 */
#include "ui/status_bar.h"

#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

void StatusBar::build(std::vector<std::unique_ptr<Tooltip>>& tips) {
  const tk::Obj ui = font(UI_FONT);
  root_({"frame", ".status", "-relief", "sunken", "-borderwidth", 1});
  root_({"pack", ".status", "-side", "bottom", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({3, 6})});
  int separators = 0;
  // The counter is shared with right_separator below, so the paths run on from .status.sep0
  // without a clash; Tk refuses a second widget of the same path.
  auto separator = [&](const char* side) {
    const std::string path = ".status.sep" + std::to_string(separators++);
    root_({"frame", path, "-width", 2, "-borderwidth", 1, "-relief", "sunken"});
    root_({"pack", path, "-side", side, "-fill", "y", "-padx", 6, "-pady", 2});
  };
  root_({"label", speed_label, "-font", ui, "-anchor", "w"});
  root_({"pack", speed_label, "-side", "left", "-padx", tk::Obj::list({6, 0})});
  separator("left");
  // The state is packed before the labels on its right, which share a frame of their own: a
  // narrow window squeezes them, the port first, and never the state.
  root_({"label", state_label, "-font", ui, "-anchor", "w"});
  // With this role theme_widget sets the background alone, so a recolouring pass does not wipe out
  // the foreground that show() chose.
  set_widget_role(root_, state_label, "status");
  root_({"pack", state_label, "-side", "left", "-fill", "x", "-expand", 1});
  const char* right = ".status.right";
  // Made before the widgets packed into it: they are its siblings under .status, and Tk stacks
  // later siblings on top, so a frame made after them would hide them.
  root_({"frame", right});
  root_({"pack", right, "-side", "right", "-fill", "y"});
  auto in_right = [&](const std::string& w, std::vector<tk::Obj> options) {
    std::vector<tk::Obj> words = {"pack", w, "-in", right, "-side", "left"};
    words.insert(words.end(), options.begin(), options.end());
    root_(words);
  };
  auto right_separator = [&] {
    const std::string path = ".status.sep" + std::to_string(separators++);
    root_({"frame", path, "-width", 2, "-borderwidth", 1, "-relief", "sunken"});
    in_right(path, {"-fill", "y", "-padx", 6, "-pady", 2});
  };
  right_separator();
  // The fixed width of 18 characters keeps the neighbours from moving as the text changes length.
  root_({"label", buffer_label, "-font", ui, "-anchor", "w", "-width", 18});
  in_right(buffer_label, {});
  right_separator();
  root_({"label", nr_label, "-font", ui, "-anchor", "w"});
  in_right(nr_label, {});
  tips.push_back(std::make_unique<Tooltip>(root_, nr_label,
                                           "Serial number {NR} for the macros\n(set in Setup, counts up with New QSO)"));
  right_separator();
  root_({"label", port_label, "-font", ui, "-anchor", "e"});
  in_right(port_label, {"-padx", 6});
}

void StatusBar::show(const StatusTexts& t) {
  root_({speed_label, "configure", "-text", t.speed});
  root_({buffer_label, "configure", "-text", t.buffer});
  root_({nr_label, "configure", "-text", t.nr});
  // The port text is skipped along with the state and its colour, so a changed port shows up only
  // in a call where state_unchanged is false.
  if (t.state_unchanged) return;
  const Theme& th = theme(root_);
  const std::string& colour = t.colour == StateColour::ok     ? th.ok
                              : t.colour == StateColour::warn ? th.warn
                              : t.colour == StateColour::err  ? th.err
                                                              : th.fg;
  root_({state_label, "configure", "-text", t.state, "-foreground", colour});
  root_({port_label, "configure", "-text", t.port});
}

// Errors are dropped, so a call when the label does not exist does nothing.
void StatusBar::show_test() {
  root_.ignoring_errors({state_label, "configure", "-text", "TEST - key down", "-foreground", theme(root_).err});
}

}  // namespace keyspark
