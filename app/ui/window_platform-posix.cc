// What the windows ask of the platform, on X11: fonts by the names the windows use, and the title bar.
#include "ui/window_platform.h"

#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

std::string_view font_family(std::string_view family) {
  // fonts-dejavu-core is installed with the program's packages and covers Latin, Greek and Cyrillic.
  if (family == "Consolas") return "DejaVu Sans Mono";
  if (family == "Microsoft Sans Serif" || family == "Segoe UI") return "DejaVu Sans";
  return family;
}

void titlebar_style(tk::Interp& /*root*/, const std::string& /*path*/) {
  // X11 window managers draw their own frames; only Windows takes a dark title bar request.
}

// The X screen spans every monitor.
std::optional<DesktopRect> virtual_desktop() { return std::nullopt; }

bool windows_have_owners() { return false; }

DetachOwner detach_owner(tk::Interp& /*root*/, const std::string& /*path*/) {
  return {DetachOwner::Outcome::detached, {}};
}

// X11 session managers close windows with WM_DELETE_WINDOW; their WM_SAVE_YOURSELF asks for a save only.
std::optional<std::string> session_end_protocol() { return std::nullopt; }

// Tcl and Tk find the system's own libraries.
void locate_script_libraries() {}

// Linux sleeps wake within tens of microseconds without asking.
void restore_timer_resolution() {}

// X11 programs scale by their fonts' point sizes; Tk reads the display's DPI itself.
void set_dpi_awareness() {}

// Desktop entries match windows by their class (set from the program's name), not by an id.
void set_app_user_model_id() {}
void set_relaunch_command(tk::Interp&, const std::string&) {}

}  // namespace keyspark
