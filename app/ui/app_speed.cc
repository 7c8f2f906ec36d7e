// The mouse wheel: over the speed field it steps the speed, over the editor it scrolls.
#include "ui/keyspark_app.h"

namespace keyspark {

tk::Flow KeysparkApp::on_wheel(int delta, int x_root, int y_root, unsigned state) {
  if (delta == 0) return tk::Flow::go_on;
  const int step = delta > 0 ? 1 : -1;
  const std::optional<tk::Obj> under = root_.ignoring_errors({"winfo", "containing", x_root, y_root});
  const std::string w = under ? under->str() : "";
  if (w == SpeedControl::spin) {
    speed_->change_speed(step * ((state & 4u) ? 1 : LPM_STEP));
    return tk::Flow::stop;
  }
  if (w == SendEditor::path) {
    root_({SendEditor::path, "yview", "scroll", -3 * step, "units"});
    return tk::Flow::stop;
  }
  return tk::Flow::go_on;
}

}  // namespace keyspark
