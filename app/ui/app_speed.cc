// The speed field, its unit switch, Page Up / Page Down and the mouse wheel. Every path ends in
// _set_lpm, so the transmit thread, the setting and the status line never disagree.
#include <algorithm>
#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "keying/timing.h"
#include "ui/keyspark_app.h"

namespace keyspark {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool KeysparkApp::_wpm_mode() const {
  const auto it = settings.find("speed_unit");
  return it != settings.end() && it->is_string() && it->get<std::string>() == "WPM";
}

std::string KeysparkApp::_fmt(int lpm) const {
  if (!_wpm_mode()) return std::to_string(lpm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", lpm / 5.0);
  return buf;
}

std::optional<int> KeysparkApp::_parse(std::string_view s) const {
  // A decimal number, blanks around it allowed: digits with an optional fraction.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::size_t digits = 0;
  for (char c : s) digits += is_digit(c) ? 1 : 0;
  const std::size_t dot = s.find('.');
  const bool shape = digits > 0 && digits + (dot == std::string_view::npos ? 0 : 1) == s.size() &&
                     (dot == std::string_view::npos || s.find('.', dot + 1) == std::string_view::npos);
  if (!shape || s.size() > 30) return std::nullopt;
  const double n = std::strtod(std::string(s).c_str(), nullptr) * (_wpm_mode() ? 5.0 : 1.0);
  // Halves go to the even neighbour: 62.5 gives 62, 63.5 gives 64.
  const int old_mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(n);
  std::fesetround(old_mode);
  if (r > 1e9) return std::nullopt;
  return static_cast<int>(r);
}

void KeysparkApp::_apply_unit() {
  _switching = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{_switching};
  if (_wpm_mode()) {
    root({spin, "configure", "-from", LPM_MIN / 5, "-to", LPM_MAX / 5, "-increment", 1});
    root({unit_label, "configure", "-text", "WPM"});
  } else {
    root({spin, "configure", "-from", LPM_MIN, "-to", LPM_MAX, "-increment", LPM_STEP});
    root({unit_label, "configure", "-text", "LPM"});
  }
  root({"set", lpm_var, _fmt(static_cast<int>(int_setting(settings, "lpm")))});
}

void KeysparkApp::toggle_unit() {
  _spin_commit();
  settings["speed_unit"] = _wpm_mode() ? "LPM" : "WPM";
  _apply_unit();
  save_soon();
}

void KeysparkApp::_spin_changed(bool live) {
  if (_switching) return;
  const std::optional<int> v = _parse(root({"set", lpm_var}).str());
  if (v && LPM_MIN <= *v && *v <= LPM_MAX) {
    _set_lpm(*v);
  } else if (!live) {
    _spin_commit();
  }
}

void KeysparkApp::_spin_commit() {
  const std::string shown = root({"set", lpm_var}).str();
  const int v = std::clamp(_parse(shown).value_or(static_cast<int>(int_setting(settings, "lpm"))), LPM_MIN, LPM_MAX);
  const std::string txt = _fmt(v);
  if (shown != txt) root({"set", lpm_var, txt});
  _set_lpm(v);
}

void KeysparkApp::_set_lpm(int v) {
  if (v != int_setting(settings, "lpm")) {
    settings["lpm"] = v;
    save_soon();
  }
  keyer->set_lpm(v);
  update_status();
}

void KeysparkApp::change_speed(int delta) {
  const int v = std::clamp(static_cast<int>(int_setting(settings, "lpm")) + delta, LPM_MIN, LPM_MAX);
  // The write reaches _spin_changed through the variable's trace, which applies it.
  root({"set", lpm_var, _fmt(v)});
}

tk::Flow KeysparkApp::on_wheel(int delta, int x_root, int y_root, unsigned state) {
  if (delta == 0) return tk::Flow::go_on;
  const int step = delta > 0 ? 1 : -1;
  const Result<tk::Obj> under = root.call({"winfo", "containing", x_root, y_root});
  const std::string w = under.ok() ? under->str() : "";
  if (w == spin) {
    change_speed(step * ((state & 4u) ? 1 : LPM_STEP));
    return tk::Flow::stop;
  }
  if (w == text) {
    root({text, "yview", "scroll", -3 * step, "units"});
    return tk::Flow::stop;
  }
  return tk::Flow::go_on;
}

}  // namespace keyspark
