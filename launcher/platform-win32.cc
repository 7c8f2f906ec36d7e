// The launcher's platform facts on Windows: its module, the shell's user folders, the system clocks.
#include <windows.h>
#include <shlobj.h>

#include "base/utf16-win32.h"
#include "constants.h"
#include "long_path-win32.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

std::optional<std::string> shell_folder(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return std::nullopt;
  return from_utf16(buffer);
}

}  // namespace

std::optional<std::string> module_file_name() {
  std::wstring buffer(kPathCapacity, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0) return std::nullopt;
  // A name that does not fit arrives cut short; the caller's capacity check tells.
  buffer.resize(n < buffer.size() ? n : buffer.size());
  return from_utf16(buffer);
}

std::optional<std::string> temp_folder() {
  std::wstring buffer(kPathCapacity, L'\0');
  const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return from_utf16(buffer);
}

std::optional<std::string> home_folder() { return shell_folder(CSIDL_PROFILE); }

std::optional<std::string> cache_folder() { return shell_folder(CSIDL_LOCAL_APPDATA); }

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_is_running(long pid) {
  if (pid <= 0 || pid > static_cast<long>(MAXDWORD)) return pid <= 0;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Access denied: it exists. An id of no process is an invalid parameter.
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::int64_t system_time_100ns() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::uint64_t high_resolution_counter() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart);
}

std::optional<std::string> full_path(const std::string& path) {
  const std::wstring wide = to_utf16(path);
  std::wstring buffer(kPathCapacity, L'\0');
  const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  // A result that does not fit comes back as the size it needs, its NUL included.
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return from_utf16(buffer);
}

MakeDirectory make_directory(const std::string& path) {
  if (CreateDirectoryW(win32_path(path).c_str(), nullptr)) return MakeDirectory::created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? MakeDirectory::already_exists : MakeDirectory::failed;
}

void remove_empty_directory(const std::string& path) { RemoveDirectoryW(win32_path(path).c_str()); }

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_volume_root(const std::string& path) { return path.size() == 2 && path[1] == ':'; }

}  // namespace keyspark::launcher
