// What the windows ask of the platform, on X11: fonts by the names the windows use, and the title bar.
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

}  // namespace keyspark
