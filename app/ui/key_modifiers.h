// What a function key does with the modifiers held: the same rule for the editor, the QSO fields
// and the macro window, read from the modifier bits of the windowing system.
#pragma once

#include <optional>
#include <string_view>

#include "ui/tk.h"

namespace keyspark {

/// The bits of Tk's key state (%s) that the windows look at; they differ between windowing systems.
struct KeyModifiers {
  unsigned shift = 1;
  unsigned control = 4;
  unsigned alt = 0;
  /// Modifiers that no key of the windows has a use for: Super and AltGr on X11.
  unsigned others = 0;
  /// Whether Alt+F4, the system's close key, reaches the program (Windows): it then closes the
  /// window itself. An X11 window manager takes the key before the program sees it.
  bool alt_f4_closes = false;

  /// The bits as Tk reports them under `windowing_system` ("x11", "win32", …).
  static KeyModifiers of(std::string_view windowing_system);
};

/// The modifiers of `root`'s windowing system, unless set_key_modifiers() gave others.
const KeyModifiers& key_modifiers(tk::Interp& root);
/// Makes `root`'s windows read key states as `m`: a test drives the keys of another system.
void set_key_modifiers(tk::Interp& root, const KeyModifiers& m);

/// The macro number (1 for F1) of a key symbol F1 … F12, else none.
std::optional<int> function_key(std::string_view keysym);

/// What a function key does: sends its macro once or again and again (`repeat`).
enum class FunctionKeyUse { macro, repeat, close_window, nothing };

/// The use of F1 … F12 (`keysym`) pressed with `state`. Alone it sends its macro, with Shift it
/// sends it repeatedly; with Control (Shift or not) it sends it once, and only where
/// `control_sends` (in Hold, and where a binding is on the key alone); with Alt or another
/// modifier nothing, except that Alt+F4 closes the window where the system leaves that to the
/// program.
FunctionKeyUse function_key_use(std::string_view keysym, unsigned state, const KeyModifiers& m, bool control_sends);

}  // namespace keyspark
