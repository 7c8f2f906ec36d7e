#include "report.h"

#include <cstdio>
#include <cstdlib>

namespace keyspark::launcher {

std::string format_system_error(std::string_view message, int error_code, std::string_view system_text) {
  // Strips one character at a time, since CR and LF can come mixed: "Not found\n\r\n" loses three,
  // and the closing bracket stays on the line.
  while (!system_text.empty() && (system_text.back() == '\r' || system_text.back() == '\n')) {
    system_text.remove_suffix(1);
  }
  std::string line(message);
  line += " ([Error ";
  line += std::to_string(static_cast<long>(error_code));
  line += "] ";
  line += system_text;
  line += ")\n";
  return line;
}

void end_launcher(const Failure& failure) {
  std::FILE* stream = failure.stream == Failure::Stream::output ? stdout
                      : failure.stream == Failure::Stream::error ? stderr
                                                                 : nullptr;
  if (stream != nullptr) {
    std::fwrite(failure.report.data(), 1, failure.report.size(), stream);
    std::fflush(stream);
  }
  if (!failure.report.empty()) show_unread_report(failure);
  if (failure.ending == Failure::Ending::exit_code_2) std::exit(2);
  std::fflush(nullptr);
  std::abort();
}

void fatal_error(std::string_view message) { end_launcher(Failure::fatal(message)); }

void report_system_error(std::string_view message, int error_code) {
  const std::string line = format_system_error(message, error_code, system_error_text(error_code));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_expand_failure(std::string_view spec) { end_launcher(Failure::expand(spec)); }

}  // namespace keyspark::launcher
