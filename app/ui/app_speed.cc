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
  return settings().get(setting::SPEED_UNIT) == "WPM";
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
  switching_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{switching_};
  if (_wpm_mode()) {
    root_({spin, "configure", "-from", spec(setting::LPM).lo / 5, "-to", spec(setting::LPM).hi / 5, "-increment", 1});
    root_({unit_label, "configure", "-text", "WPM"});
  } else {
    root_({spin, "configure", "-from", spec(setting::LPM).lo, "-to", spec(setting::LPM).hi, "-increment", LPM_STEP});
    root_({unit_label, "configure", "-text", "LPM"});
  }
  root_({"set", lpm_var, _fmt(static_cast<int>(settings().get(setting::LPM)))});
}

void KeysparkApp::toggle_unit() {
  _spin_commit();
  const bool to_wpm = !_wpm_mode();
  change_settings([to_wpm](SettingsRecord& r) { r.set(setting::SPEED_UNIT, to_wpm ? "WPM" : "LPM"); });
  _apply_unit();
}

void KeysparkApp::_spin_changed(bool live) {
  if (switching_) return;
  const std::optional<int> v = _parse(root_({"set", lpm_var}).str());
  if (v && spec(setting::LPM).contains(*v)) {
    _set_lpm(*v);
  } else if (!live) {
    _spin_commit();
  }
}

void KeysparkApp::_spin_commit() {
  const std::string shown = root_({"set", lpm_var}).str();
  const int v = static_cast<int>(spec(setting::LPM).clamp(_parse(shown).value_or(static_cast<int>(settings().get(setting::LPM)))));
  const std::string txt = _fmt(v);
  if (shown != txt) root_({"set", lpm_var, txt});
  _set_lpm(v);
}

void KeysparkApp::_set_lpm(int v) { core_->set_lpm(v); }

void KeysparkApp::change_speed(int delta) {
  const int v = static_cast<int>(spec(setting::LPM).clamp(settings().get(setting::LPM) + delta));
  // The write reaches _spin_changed through the variable's trace, which applies it.
  root_({"set", lpm_var, _fmt(v)});
}

tk::Flow KeysparkApp::on_wheel(int delta, int x_root, int y_root, unsigned state) {
  if (delta == 0) return tk::Flow::go_on;
  const int step = delta > 0 ? 1 : -1;
  const std::optional<tk::Obj> under = root_.ignoring_errors({"winfo", "containing", x_root, y_root});
  const std::string w = under ? under->str() : "";
  if (w == spin) {
    change_speed(step * ((state & 4u) ? 1 : LPM_STEP));
    return tk::Flow::stop;
  }
  if (w == text) {
    root_({text, "yview", "scroll", -3 * step, "units"});
    return tk::Flow::stop;
  }
  return tk::Flow::go_on;
}

}  // namespace keyspark
