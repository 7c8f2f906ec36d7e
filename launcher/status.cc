/*
 * Composes the whole report when the failure arises, so the code that ends the launcher has only
 * to write it and act on the ending.
 */
#include "status.h"

#include "report.h"

namespace keyspark::launcher {

Failure Failure::fatal(std::string_view message) {
  return {Stream::output, Ending::exit_code_2, std::string(message) + "\n"};
}

// The system's text is looked up here, because the Failure keeps the finished line and not the
// error code.
Failure Failure::system(std::string_view message, int error_code) {
  return {Stream::error, Ending::exit_code_2,
          format_system_error(message, error_code, system_error_text(error_code))};
}

Failure Failure::open_for_writing(std::string_view path) {
  return {Stream::error, Ending::exit_code_2,
          "Error, failed to open '" + std::string(path) + "' for writing.\n"};
}

Failure Failure::expand(std::string_view spec) {
  return {Stream::error, Ending::abnormal,
          "Error, couldn't runtime expand spec '" + std::string(spec) + "'.\n"};
}

Failure Failure::abnormal() { return {Stream::none, Ending::abnormal, {}}; }

}  // namespace keyspark::launcher
