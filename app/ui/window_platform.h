// What the windows ask of the operating system beyond Tk: the desktop's extent, window owners, the
// script library's place, the system timer. Font names and the title bar are in fonts.h and theme.h.
#pragma once

#include <optional>
#include <string>

#include "ui/tk.h"

namespace keyspark {

/// A rectangle of the desktop in screen pixels.
struct DesktopRect {
  long long x = 0, y = 0, width = 0, height = 0;
};

/// The desktop spanning every monitor when the system knows it apart from Tk's screen (Windows'
/// virtual screen); none where Tk's screen already spans them all (X11).
std::optional<DesktopRect> virtual_desktop();

/// The part of the desktop that windows may cover (without task bars and panels), on the monitor
/// nearest the screen point (x, y) where the system tells monitors apart; none where the system
/// does not say (an X server without a window manager): then Tk's screen is all of it.
std::optional<DesktopRect> work_area(tk::Interp& root, long long x, long long y);

/// Whether Tk gives every toplevel the main window as its owner, which keeps it above the main
/// window (Windows); elsewhere the window manager decides the stacking.
bool windows_have_owners();

/// The outcome of detach_owner.
struct DetachOwner {
  enum class Outcome { detached, still_owned, failed } outcome;
  std::string error;  ///< for `failed`
};
/// Takes the owner away from the toplevel `path` (already mapped), so that a click on the main
/// window brings it in front of `path`.
DetachOwner detach_owner(tk::Interp& root, const std::string& path);

/// The window-manager protocol by which the system ends the session (log-off, shut-down) under the
/// main window: Tk turns Windows' WM_QUERYENDSESSION into WM_SAVE_YOURSELF. None where the end of a
/// session closes windows as their close button does.
std::optional<std::string> session_end_protocol();

/// Points Tcl and Tk at the script libraries shipped beside the program, when they are there;
/// before the first interpreter is made.
void locate_script_libraries();

/// Gives back the 1 ms system timer requested at load; a second call does nothing.
void restore_timer_resolution();

/// The taskbar's name for the program's windows (Windows' AppUserModelID): the same for every
/// copy and version, so that a pinned button finds its windows again.
inline constexpr const char* APP_USER_MODEL_ID = "N0CALL.Keyspark";

/// Gives the process its AppUserModelID; before the first window. Nothing where the desktop has
/// no such name (X11).
void set_app_user_model_id();

/// Ties the main window's taskbar button to `launcher`, the single file the operator downloaded:
/// pinning the running window pins the launcher, not the unpacked program that a later version's
/// start deletes. Nothing where the desktop has no such button (X11). Failures are ignored.
void set_relaunch_command(tk::Interp& root, const std::string& launcher);

/// Makes the process aware of the display's scaling (system DPI), so that its windows are drawn
/// sharp instead of stretched; before the first window. Failures are ignored.
void set_dpi_awareness();

}  // namespace keyspark
