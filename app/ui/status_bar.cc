#include "ui/status_bar.h"

#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

void StatusBar::build(std::vector<std::unique_ptr<Tooltip>>& tips) {
  const tk::Obj ui = font(UI_FONT);
  root_({"frame", ".status", "-relief", "sunken", "-borderwidth", 1});
  root_({"pack", ".status", "-side", "bottom", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({3, 6})});
  int separators = 0;
  auto separator = [&](const char* side) {
    const std::string path = ".status.sep" + std::to_string(separators++);
    root_({"frame", path, "-width", 2, "-borderwidth", 1, "-relief", "sunken"});
    root_({"pack", path, "-side", side, "-fill", "y", "-padx", 6, "-pady", 2});
  };
  root_({"label", speed_label, "-font", ui, "-anchor", "w"});
  root_({"pack", speed_label, "-side", "left", "-padx", tk::Obj::list({6, 0})});
  separator("left");
  // The state is packed before the labels on the right, so that a narrow window squeezes them and
  // not the state.
  root_({"label", state_label, "-font", ui, "-anchor", "w"});
  set_widget_role(root_, state_label, "status");
  root_({"pack", state_label, "-side", "left", "-fill", "x", "-expand", 1});
  root_({"label", port_label, "-font", ui, "-anchor", "e"});
  root_({"pack", port_label, "-side", "right", "-padx", 6});
  separator("right");
  root_({"label", nr_label, "-font", ui, "-anchor", "w"});
  root_({"pack", nr_label, "-side", "right"});
  tips.push_back(std::make_unique<Tooltip>(root_, nr_label,
                                           "Serial number {NR} for the macros\n(set in Setup, counts up with New QSO)"));
  separator("right");
  root_({"label", buffer_label, "-font", ui, "-anchor", "w", "-width", 18});
  root_({"pack", buffer_label, "-side", "right"});
  separator("right");
}

void StatusBar::show(const StatusTexts& t) {
  root_({speed_label, "configure", "-text", t.speed});
  root_({buffer_label, "configure", "-text", t.buffer});
  root_({nr_label, "configure", "-text", t.nr});
  if (t.state_unchanged) return;
  const Theme& th = theme(root_);
  const std::string& colour = t.colour == StateColour::ok     ? th.ok
                              : t.colour == StateColour::warn ? th.warn
                              : t.colour == StateColour::err  ? th.err
                                                              : th.fg;
  root_({state_label, "configure", "-text", t.state, "-foreground", colour});
  root_({port_label, "configure", "-text", t.port});
}

void StatusBar::show_test() {
  root_.ignoring_errors({state_label, "configure", "-text", "TEST - key down", "-foreground", theme(root_).err});
}

}  // namespace keyspark
