// Saving the settings while the program runs, and the orderly close: key up and ports closed
// before the window goes, then the settings on disk.
#include "ui/keyspark_app.h"

namespace keyspark {

void KeysparkApp::save_soon() {
  root.cancel(_save_job);
  _save_job = root.after(800, [this] { save_now(); });
}

std::optional<std::string> KeysparkApp::save_now() {
  root.cancel(_save_job);
  if (Result<tk::Obj> state = root.call({"wm", "state", "."}); state.ok() && state->str() == "normal") {
    if (Result<tk::Obj> geo = root.call({"wm", "geometry", "."}); geo.ok()) settings["geometry"] = geo->str();
  }
  const Status saved = save_settings(cfg_path, settings);
  std::optional<std::string> err;
  if (!saved.ok()) err = saved.error();
  if (err && err != _last_save_err) toast("Settings could NOT be saved:\n" + _short(*err));
  _last_save_err = err;
  return err;
}

void KeysparkApp::on_close() {
  if (closed) return;
  closed = true;
  root.cancel(_poll_job);
  waker->disarm();
  keyer->clear();
  keyer->stop();
  keyer->join(0.5);
  // Whether or not the thread has ended, the key goes up from here.
  keyer->key_up_safe();
  _close_ports();
  root.cancel(_save_job);
  if (const std::optional<std::string> err = save_now()) {
    (void)root.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-type", "ok", "-title", std::string(APP_NAME),
                     "-message", "Settings (incl. macros) could NOT be saved:\n\n" + *err});
  }
  (void)root.call({"destroy", "."});
}

}  // namespace keyspark
