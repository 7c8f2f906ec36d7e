#include "ui/key_modifiers.h"

#include <regex>
#include <string>

namespace keyspark {

namespace {

struct ModifierState {
  std::optional<KeyModifiers> set;
  std::optional<KeyModifiers> found;
};

}  // namespace

KeyModifiers KeyModifiers::of(std::string_view windowing_system) {
  KeyModifiers m;
  if (windowing_system == "win32") {
    // Tk on Windows has Alt as a bit of its own above the X ones; Num Lock is Mod1 there.
    m.alt = 1u << 17;
    m.alt_f4_closes = true;
  } else {
    // X11: Alt is Mod1, Num Lock Mod2 (which must not stop a macro), Super Mod4, AltGr Mod5.
    m.alt = 1u << 3;
    m.others = (1u << 6) | (1u << 7);
  }
  return m;
}

const KeyModifiers& key_modifiers(tk::Interp& root) {
  ModifierState& s = root.data<ModifierState>("keyspark::key_modifiers");
  if (s.set) return *s.set;
  if (!s.found) s.found = KeyModifiers::of(root({"tk", "windowingsystem"}).str());
  return *s.found;
}

void set_key_modifiers(tk::Interp& root, const KeyModifiers& m) {
  root.data<ModifierState>("keyspark::key_modifiers").set = m;
}

std::optional<int> function_key(std::string_view ks) {
  static const std::regex f("F([1-9]|1[0-2])");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(ks.begin(), ks.end(), m, f)) return std::nullopt;
  return std::stoi(m[1].str());
}

FunctionKeyUse function_key_use(std::string_view keysym, unsigned state, const KeyModifiers& m, bool control_sends) {
  if (!function_key(keysym)) return FunctionKeyUse::nothing;
  const bool alt = (state & m.alt) != 0;
  if (alt || (state & m.others) != 0) {
    const bool plain_alt = alt && (state & (m.control | m.others)) == 0;
    return m.alt_f4_closes && plain_alt && keysym == "F4" ? FunctionKeyUse::close_window : FunctionKeyUse::nothing;
  }
  if ((state & m.control) != 0) return control_sends ? FunctionKeyUse::macro : FunctionKeyUse::nothing;
  return (state & m.shift) != 0 ? FunctionKeyUse::repeat : FunctionKeyUse::macro;
}

}  // namespace keyspark
