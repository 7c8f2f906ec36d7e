// Windows side of the test helpers: a private temporary folder, environment variables, a file's
// identity. Windows has no user to switch to for a refused write.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/utf16-win32.h"

namespace keyspark::testing {

/// A new folder of our own under the system's temporary folder.
inline std::filesystem::path make_temp_dir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("keyspark-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                  std::to_string(rd() % 1000000));
    if (CreateDirectoryW(p.c_str(), nullptr)) return p;
  }
  std::abort();
}

/// Sets an environment variable for the lifetime of the object (unset when `value` is none), both
/// in the process environment and in the C runtime's copy that getenv reads.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { put(old_); }

 private:
  void put(const std::optional<std::string>& value) {
    const std::wstring name = to_utf16(name_);
    // An empty value removes the variable from the C runtime's copy.
    _wputenv_s(name.c_str(), value ? to_utf16(*value).c_str() : L"");
    SetEnvironmentVariableW(name.c_str(), value ? to_utf16(*value).c_str() : nullptr);
  }
  const char* name_;
  std::optional<std::string> old_;
};

/// No second user to act as: ok() is false, and tests of a refused write by permissions skip.
class AsUnprivileged {
 public:
  bool ok() const { return false; }
};

/// What tells one file from another on the volume (its file index); 0 when nothing is there.
inline unsigned long long file_id(const std::string& path) {
  const HANDLE h = CreateFileW(to_utf16(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

/// How many handles (files, sockets, events …) the process has open.
inline std::size_t open_handles() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}

/// The environment variable naming the per-user settings folder.
inline constexpr const char* APP_DATA_VARIABLE = "APPDATA";

}  // namespace keyspark::testing
