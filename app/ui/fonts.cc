#include "ui/fonts.h"

namespace keyspark {

std::string_view font_family(std::string_view family) {
  // fonts-dejavu-core is installed with the program's packages and covers Latin, Greek and Cyrillic.
  if (family == "Consolas") return "DejaVu Sans Mono";
  if (family == "Microsoft Sans Serif" || family == "Segoe UI") return "DejaVu Sans";
  return family;
}

tk::Obj font(const FontSpec& spec) {
  if (spec.bold) return tk::Obj::list({font_family(spec.family), spec.size, "bold"});
  return tk::Obj::list({font_family(spec.family), spec.size});
}

}  // namespace keyspark
