// The orderly close: key up and ports closed before the window goes, then the settings on disk.
#include <cstdio>

#include "ui/keyspark_app.h"
#include "ui/macro_window.h"
#include "ui/window_platform.h"

namespace keyspark {

void KeysparkApp::on_close(CloseRequest by) {
  if (closed_) return;
  closed_ = true;
  // Each step on its own: whatever fails, the key goes up, the ports close and the window goes.
  auto step = [this](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      root_.background_error(e.what());
    }
  };
  step([&] { prosigns_->close_popup(); });
  step([&] {
    root_.cancel(poll_job_);
    core_->stop_network();
    waker_->disarm();
  });
  step([&] {
    if (const Status saved = core_->shutdown(); !saved) {
      const std::string message = "Settings (incl. macros) could NOT be saved:\n\n" + saved.error();
      if (by == CloseRequest::operator_) {
        root_.ignoring_errors({"tk_messageBox", "-parent", ".", "-icon", "error", "-type", "ok", "-title",
                               std::string(APP_NAME), "-message", message});
      } else {
        // A box would hold the end of the program, which the system asked for, until somebody clicks.
        std::fprintf(stderr, "%s: %s\n", std::string(APP_NAME).c_str(), message.c_str());
        std::fflush(stderr);
      }
    }
  });
  step([&] { restore_timer_resolution(); });
  root_.ignoring_errors({"destroy", "."});
}

}  // namespace keyspark
