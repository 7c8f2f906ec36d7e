// The fonts of the windows. They are named as on Windows; on this system each family is mapped,
// here and only here, to one that exists, keeping its size and weight.
#pragma once

#include <string_view>

#include "ui/tk.h"

namespace keyspark {

/// A font as the windows ask for it: family, size in points, weight.
struct FontSpec {
  std::string_view family;
  int size;
  bool bold = false;
};

inline constexpr FontSpec TEXT_FONT{"Microsoft Sans Serif", 12};
inline constexpr std::string_view MONO_FONT = "Consolas";
inline constexpr FontSpec UI_FONT{"Segoe UI", 10};
inline constexpr FontSpec TOP_BTN_FONT{"Segoe UI", 8};

/// The family that stands in for `family` here (DejaVu Sans, DejaVu Sans Mono).
std::string_view font_family(std::string_view family);
/// A Tk font description for `spec`, with the family mapped.
tk::Obj font(const FontSpec& spec);

}  // namespace keyspark
