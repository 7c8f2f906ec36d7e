// The speed field, its unit switch, Page Up / Page Down and the mouse wheel.
#include <algorithm>

#include "keying/timing.h"
#include "ui/keyspark_app.h"

namespace keyspark {

bool KeysparkApp::_wpm_mode() const { return false; }
std::string KeysparkApp::_fmt(int lpm) const { return std::to_string(lpm); }
std::optional<int> KeysparkApp::_parse(std::string_view) const { return std::nullopt; }
void KeysparkApp::_apply_unit() {}
void KeysparkApp::toggle_unit() {}
void KeysparkApp::_spin_changed(bool) {}
void KeysparkApp::_spin_commit() {}

void KeysparkApp::_set_lpm(int v) {
  if (v != int_setting(settings, "lpm")) {
    settings["lpm"] = v;
    save_soon();
  }
  keyer->set_lpm(v);
  update_status();
}

void KeysparkApp::change_speed(int delta) {
  _set_lpm(std::clamp(static_cast<int>(int_setting(settings, "lpm")) + delta, LPM_MIN, LPM_MAX));
  root({spin, "set", std::to_string(int_setting(settings, "lpm"))});
}

tk::Flow KeysparkApp::on_wheel(int, int, int, unsigned) { return tk::Flow::go_on; }

}  // namespace keyspark
