// Start failures on Windows: a windowed program has no console, so what standard error would carry
// to nobody is shown in a message box.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/error_box-win32.h"
#include "settings/settings_store.h"
#include "start_report.h"

namespace keyspark {

std::string toolkit_failure_message(std::string_view error, std::string_view) {
  // The launcher rewrites any unpacked file that differs from its own copy.
  return "Keyspark could not start its window toolkit (" + std::string(error) +
         ").\nIts runtime files may be damaged: start Keyspark.exe again.";
}

void report_start_failure(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  if (!stream_has_reader(STD_ERROR_HANDLE)) show_error_box(APP_NAME, message);
}

}  // namespace keyspark
