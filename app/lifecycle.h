// What the program does around its main window: clean-up of other versions, the icon, signals.
#pragma once

#include <filesystem>
#include <functional>

#include "ui/tk.h"

namespace keyspark {

/// Removes the unpack folders of other versions beside `here` (the running version's folder),
/// when `here`'s parent is the launcher's "Keyspark" folder. Every error is ignored.
void cleanup_old_versions(const std::filesystem::path& here);
/// Starts cleanup_old_versions for the program's own folder on a background thread when the program
/// runs in its packaged form: started by the launcher, which sets ZEPHIX_ONEFILE_DIRECTORY. Any
/// other run does nothing.
void start_cleanup_old_versions();

/// Sets the icon of all windows from "Keyspark.png" beside the program; errors are ignored.
void set_window_icon(tk::Interp& root);

/// While it lives, SIGINT, SIGTERM and SIGHUP run `close` on the GUI thread instead of ending the
/// process at once, so a transmitter is never left keyed because the program was told to stop.
/// A signal that was ignored when it was made (nohup, a background job) stays ignored.
class CloseOnSignals {
 public:
  CloseOnSignals(tk::Interp& root, std::function<void()> close);
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  static void readable(void* data, int mask);
  std::function<void()> close_;
  int fds_[2] = {-1, -1};
};

}  // namespace keyspark
