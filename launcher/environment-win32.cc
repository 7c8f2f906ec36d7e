// The launcher's variables live in the process's Windows environment, which CreateProcessW hands on.
#include <windows.h>

#include <cstdlib>

#include "base/utf16-win32.h"
#include "constants.h"
#include "environment.h"

namespace keyspark::launcher {
namespace {

/// The name widened one byte to one unit; anything but a short ASCII name is a bug.
std::wstring checked_name(std::string_view name) {
  if (name.empty() || name.size() >= 40) std::abort();
  std::wstring wide;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80 || c == '=') std::abort();
    wide += static_cast<wchar_t>(byte);
  }
  return wide;
}

}  // namespace

std::optional<std::string> get_env_var(std::string_view name) {
  const std::wstring wide_name = checked_name(name);
  std::wstring buffer(kEnvironmentValueCapacity, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  // 0: missing or empty; a value that does not fit comes back as the size it needs.
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return from_utf16(buffer);
}

void set_env_var(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring wide_name = checked_name(name);
  SetEnvironmentVariableW(wide_name.c_str(), value ? to_utf16(*value).c_str() : nullptr);
}

}  // namespace keyspark::launcher
