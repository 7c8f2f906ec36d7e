// What the windows ask of the platform, on X11: fonts by the names the windows use, and the title bar.
#include "ui/window_platform.h"

#include <tk.h>

#include <vector>

#include "ui/fonts.h"
#include "ui/theme.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

// The window manager's _NET_WORKAREA of the current desktop: one rectangle over all monitors,
// the screen less the panels.
std::optional<DesktopRect> work_area(tk::Interp& root, long long /*x*/, long long /*y*/) {
  const Tk_Window main = Tk_MainWindow(root.raw());
  if (main == nullptr) return std::nullopt;
  Display* d = Tk_Display(main);
  const Window screen_root = RootWindow(d, Tk_ScreenNumber(main));
  auto cardinals = [&](const char* name, long count) -> std::vector<long> {
    const Atom property = XInternAtom(d, name, True);
    if (property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, screen_root, property, 0, count, False, XA_CARDINAL, &type, &format, &n,
                                      &after, &data);
    std::vector<long> values;
    if (rc == Success && type == XA_CARDINAL && format == 32 && data != nullptr) {
      // Xlib hands 32-bit items over as longs.
      const long* items = reinterpret_cast<const long*>(data);
      values.assign(items, items + n);
    }
    if (data != nullptr) XFree(data);
    return values;
  };
  const std::vector<long> current = cardinals("_NET_CURRENT_DESKTOP", 1);
  const long desktop = current.empty() ? 0 : current[0];
  const std::vector<long> areas = cardinals("_NET_WORKAREA", 4 * (desktop + 1));
  if (areas.size() < static_cast<std::size_t>(4 * (desktop + 1))) return std::nullopt;
  const long* a = &areas[static_cast<std::size_t>(4 * desktop)];
  if (a[2] <= 0 || a[3] <= 0) return std::nullopt;
  return DesktopRect{a[0], a[1], a[2], a[3]};
}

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
