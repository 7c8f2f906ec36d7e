// Start failures on POSIX systems: standard error, which a desktop session keeps in its log.
#include <cstdio>
#include <string>

#include "start_report.h"

namespace keyspark {

std::string toolkit_failure_message(std::string_view error, std::string_view argv0) {
  return "Keyspark needs a graphical display and could not open one (" + std::string(error) +
         ").\nStart it from a desktop session, or set DISPLAY, for example: DISPLAY=:0 " + std::string(argv0);
}

void report_start_failure(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace keyspark
