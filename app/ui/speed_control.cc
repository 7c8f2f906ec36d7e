// The speed field, its unit switch and Page Up / Page Down. Every path ends in the core's
// set_lpm, so the transmit thread, the setting and the status line never disagree.
#include "ui/speed_control.h"

#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "morse/timing.h"
#include "settings/settings_schema.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SpeedControl::SpeedControl(tk::Interp& root, OperatingCore& core, std::function<void()> focus_text)
    : root_(root), core_(core), focus_text_(std::move(focus_text)) {}

SpeedControl::~SpeedControl() {
  // Its trace's command has gone already: the unset runs no handler.
  root_.ignoring_errors({"unset", "-nocomplain", lpm_var});
}

void SpeedControl::build(tk::WindowScope& scope, std::vector<std::unique_ptr<Tooltip>>& tips) {
  scope.def("::ks::spin_arrow", [this](auto) {
    _spin_changed(false);
    return tk::Flow::go_on;
  });
  scope.def("::ks::spin_live", [this](auto) {
    _spin_changed(true);
    return tk::Flow::go_on;
  });
  scope.def("::ks::spin_commit", [this](auto) {
    _spin_commit();
    return tk::Flow::go_on;
  });
  scope.def("::ks::spin_enter", [this](auto) {
    _spin_commit();
    focus_text_();
    return tk::Flow::stop;
  });
  scope.def_value("::ks::spin_ok", [](auto a) {
    static const std::regex allowed(R"(\d{0,3}(\.\d?)?)");
    return tk::Obj(std::regex_match(tk::Interp::arg(a, 0), allowed) ? 1 : 0);
  });
  scope.def("::ks::unit", [this](auto) {
    toggle_unit();
    return tk::Flow::go_on;
  });

  const tk::Obj ui = font(UI_FONT);
  root_({"frame", frame, "-relief", "groove", "-borderwidth", 2, "-padx", 6, "-pady", 2});
  root_({"pack", frame, "-side", "left"});
  root_({"label", ".top.speed.l", "-text", "Speed", "-font", ui});
  root_({"spinbox", spin, "-width", 5, "-font", font({UI_FONT.family, 11, true}), "-justify", "right", "-from",
         spec(setting::LPM).lo, "-to", spec(setting::LPM).hi, "-increment", LPM_STEP, "-textvariable", lpm_var,
         "-command", "::ks::spin_arrow", "-validate", "key", "-validatecommand", "::ks::spin_ok %P"});
  root_({"trace", "add", "variable", lpm_var, "write", "::ks::spin_live"});
  root_({"bind", spin, "<Return>", "::ks::spin_enter"});
  root_({"bind", spin, "<KP_Enter>", "::ks::spin_enter"});
  root_({"bind", spin, "<FocusOut>", "+::ks::spin_commit"});
  root_({"label", unit_label, "-text", "LPM", "-font", ui, "-width", 5, "-relief", "raised", "-borderwidth", 1,
         "-padx", 2, "-cursor", "hand2"});
  set_widget_role(root_, unit_label, "button");
  root_({"bind", unit_label, "<Button-1>", "::ks::unit"});
  tips.push_back(std::make_unique<Tooltip>(root_, unit_label, "Click to switch between LPM and WPM"));
  root_({"pack", ".top.speed.l", spin, unit_label, "-side", "left", "-padx", 2});
}

bool SpeedControl::wpm_mode() const {
  return core_.settings().get(setting::SPEED_UNIT) == "WPM";
}

std::string SpeedControl::fmt(int lpm) const {
  if (!wpm_mode()) return std::to_string(lpm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", lpm / 5.0);
  return buf;
}

std::optional<int> SpeedControl::parse(std::string_view s) const {
  // A decimal number, blanks around it allowed: digits with an optional fraction.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::size_t digits = 0;
  for (char c : s) digits += is_digit(c) ? 1 : 0;
  const std::size_t dot = s.find('.');
  const bool shape = digits > 0 && digits + (dot == std::string_view::npos ? 0 : 1) == s.size() &&
                     (dot == std::string_view::npos || s.find('.', dot + 1) == std::string_view::npos);
  if (!shape || s.size() > 30) return std::nullopt;
  const double n = std::strtod(std::string(s).c_str(), nullptr) * (wpm_mode() ? 5.0 : 1.0);
  // Halves go to the even neighbour: 62.5 gives 62, 63.5 gives 64.
  const int old_mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(n);
  std::fesetround(old_mode);
  if (r > 1e9) return std::nullopt;
  return static_cast<int>(r);
}

void SpeedControl::apply_unit() {
  switching_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{switching_};
  if (wpm_mode()) {
    root_({spin, "configure", "-from", spec(setting::LPM).lo / 5, "-to", spec(setting::LPM).hi / 5, "-increment", 1});
    root_({unit_label, "configure", "-text", "WPM"});
  } else {
    root_({spin, "configure", "-from", spec(setting::LPM).lo, "-to", spec(setting::LPM).hi, "-increment", LPM_STEP});
    root_({unit_label, "configure", "-text", "LPM"});
  }
  root_({"set", lpm_var, fmt(static_cast<int>(core_.settings().get(setting::LPM)))});
}

void SpeedControl::toggle_unit() {
  _spin_commit();
  const bool to_wpm = !wpm_mode();
  core_.change_settings([to_wpm](SettingsRecord& r) { r.set(setting::SPEED_UNIT, to_wpm ? "WPM" : "LPM"); });
  apply_unit();
}

void SpeedControl::_spin_changed(bool live) {
  if (switching_) return;
  const std::optional<int> v = parse(root_({"set", lpm_var}).str());
  if (v && spec(setting::LPM).contains(*v)) {
    _set_lpm(*v);
  } else if (!live) {
    _spin_commit();
  }
}

void SpeedControl::_spin_commit() {
  const std::string shown = root_({"set", lpm_var}).str();
  const int v = static_cast<int>(spec(setting::LPM).clamp(parse(shown).value_or(static_cast<int>(core_.settings().get(setting::LPM)))));
  const std::string txt = fmt(v);
  if (shown != txt) root_({"set", lpm_var, txt});
  _set_lpm(v);
}

void SpeedControl::_set_lpm(int v) { core_.set_lpm(v); }

void SpeedControl::change_speed(int delta) {
  const int v = static_cast<int>(spec(setting::LPM).clamp(core_.settings().get(setting::LPM) + delta));
  // The write reaches _spin_changed through the variable's trace, which applies it.
  root_({"set", lpm_var, fmt(v)});
}

}  // namespace keyspark
