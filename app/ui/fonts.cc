/*
 * Turns a font spec into a Tk description with its family mapped.
 */
#include "ui/fonts.h"

namespace keyspark {

tk::Obj font(const FontSpec& spec) {
  // In a list, a family name with spaces stays one element.
  if (spec.bold) return tk::Obj::list({font_family(spec.family), spec.size, "bold"});
  return tk::Obj::list({font_family(spec.family), spec.size});
}

}  // namespace keyspark
