#include "ui/emulation_target.h"

#include <algorithm>

#include "settings/text_rules.h"

namespace keyspark {

namespace {

bool digits_only(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LoggerTarget posix_logger_target(std::string_view device, std::string_view fallback, bool pair_end) {
  const std::string d = strip_space(device);
  if (d.empty()) {
    // No runtime folder and no cache folder: there is nowhere to make the link unasked.
    if (fallback.empty()) return {"no default path here: enter one as Device", ""};
    return {std::string(fallback), std::string(fallback)};
  }
  if (pair_end) return {"the other end of the pair of " + d, ""};
  return {d, d};
}

LoggerTarget windows_logger_target(std::string_view device) {
  const std::string d = strip_space(device);
  if (d.empty()) return {"a COM port pair is needed (e.g. com0com)", ""};
  return {"the other end of the COM port pair of " + d, ""};
}

std::string posix_device_problem(std::string_view device) {
  const std::string d = strip_space(device);
  if (d.empty() || d.front() == '/') return {};
  return "enter a full path such as /tmp/wk-a, or nothing for the default.";
}

std::string windows_device_problem(std::string_view device, bool enabled) {
  const std::string d = strip_space(device);
  const std::string wanted = "enter Keyspark's end of a COM port pair, such as COM20.";
  if (d.empty()) return enabled ? wanted : std::string();
  // A port's name: COM20, or com0com's CNCA0 before the pair is renamed.
  const std::size_t letters = d.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  if (letters != 0 && letters != std::string::npos && digits_only(std::string_view(d).substr(letters))) return {};
  // The device namespace takes any port name: com0com's own CNCA0, a renamed pair.
  constexpr std::string_view DEVICE_NAMESPACE = "\\\\.\\";
  if (d.size() > DEVICE_NAMESPACE.size() && d.rfind(DEVICE_NAMESPACE, 0) == 0 &&
      d.find('\\', DEVICE_NAMESPACE.size()) == std::string::npos)
    return {};
  return wanted;
}

}  // namespace keyspark
