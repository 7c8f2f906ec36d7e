#include "keying/output_setup.h"

namespace keyspark {

const char* output_kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::lines:
      return "lines";
    case OutputKind::winkeyer:
      return "winkeyer";
    case OutputKind::hamlib:
      return "hamlib";
  }
  return "lines";
}

std::optional<OutputKind> output_kind_named(std::string_view name) {
  for (OutputKind kind : {OutputKind::lines, OutputKind::winkeyer, OutputKind::hamlib})
    if (name == output_kind_name(kind)) return kind;
  return std::nullopt;
}

}  // namespace keyspark
