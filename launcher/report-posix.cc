// The system's text for an error code on POSIX systems: strerror. Reports stay on their streams:
// a program started from a desktop menu has its output in the session's log.
#include <cstring>

#include "report.h"

namespace keyspark::launcher {

std::string system_error_text(int error_code) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in the buffer.
  const char* text = strerror_r(error_code, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return "unknown error";
  return text;
}

void show_unread_report(const Failure&) {}

}  // namespace keyspark::launcher
