// What is at the emulation's path on POSIX: a serial device of someone else's (a socat or tty0tty
// pair's end), or Keyspark's own link, or nothing yet.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "inputs/winkeyer_emulation_port.h"
#include "settings/text_rules.h"
#include "ui/emulation_target.h"

namespace keyspark {

namespace {

std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

/// While the emulation runs its path is a link to its own pty, beside a note "<pid> <pty>": that
/// is the name the logger opens, not a pair's end.
bool our_link(const std::string& path) {
  const std::string target = read_link(path);
  if (target.empty()) return false;
  std::ifstream note(path + ".keyspark");
  std::string pid, noted;
  return static_cast<bool>(note >> pid >> noted) && noted == target;
}

bool pair_end(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return !our_link(path);
}

}  // namespace

LoggerTarget logger_target(std::string_view device) {
  const std::string d = strip_space(device);
  return posix_logger_target(d, default_emulation_device(), !d.empty() && pair_end(d));
}

std::string emulation_device_problem(std::string_view device, bool) { return posix_device_problem(device); }

}  // namespace keyspark
