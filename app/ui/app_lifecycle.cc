// Saving the settings while the program runs, and the orderly close: key up and ports closed
// before the window goes, then the settings on disk.
#include "ui/keyspark_app.h"
#include "ui/macro_window.h"

namespace keyspark {

void KeysparkApp::save_soon() {
  root.cancel(_save_job);
  _save_job = root.after(800, [this] { save_now(); });
}

std::optional<std::string> KeysparkApp::save_now() {
  root.cancel(_save_job);
  // X11 reports a maximised window as "normal" and flags it as zoomed.
  Result<tk::Obj> state = root.call({"wm", "state", "."});
  Result<tk::Obj> zoomed = root.call({"wm", "attributes", ".", "-zoomed"});
  if (state.ok() && state->str() == "normal" && !(zoomed.ok() && zoomed->str() == "1")) {
    if (Result<tk::Obj> geo = root.call({"wm", "geometry", "."}); geo.ok()) settings["geometry"] = geo->str();
  }
  if (macro_win && macro_win->exists()) settings["macro_pos"] = macro_win->position();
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
  // Each step on its own: whatever fails, the key goes up, the ports close and the window goes.
  auto step = [this](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      root.background_error(e.what());
    }
  };
  step([&] { _ps_close(); });
  step([&] {
    root.cancel(_poll_job);
    waker->disarm();
  });
  step([&] {
    keyer->clear();
    keyer->stop();
    keyer->join(0.5);
  });
  // Whether or not the thread has ended, the key goes up from here.
  step([&] { keyer->key_up_safe(); });
  step([&] { _close_ports(); });
  step([&] {
    root.cancel(_save_job);
    if (const std::optional<std::string> err = save_now()) {
      (void)root.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-type", "ok", "-title",
                       std::string(APP_NAME), "-message", "Settings (incl. macros) could NOT be saved:\n\n" + *err});
    }
  });
  (void)root.call({"destroy", "."});
}

}  // namespace keyspark
