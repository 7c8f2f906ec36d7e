// Test file helpers on Windows. The launcher asks the shell for the local application-data folder,
// which no environment variable moves: a test points the shell's "Local AppData" entry of the current
// user at its own folder and puts the old value back after. Test processes run in parallel, so the
// entry is changed only under a named mutex, which each test holds while it runs.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "base/onefile_env.h"
#include "base/utf16-win32.h"
#include "long_path-win32.h"
#include "test_files.h"

namespace keyspark::testing {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kLocalAppData = L"Local AppData";
// The narrow spelling of kLocalAppData, because saved_ and unset_ hold narrow strings.
constexpr const char* kLocalAppDataName = "Local AppData";

std::wstring wide(const std::string& path) { return launcher::win32_path(path); }

// FILE_FLAG_BACKUP_SEMANTICS lets this open folders as well as files, and the full sharing lets it
// work while others have the file open. The caller checks for INVALID_HANDLE_VALUE and closes the
// handle.
HANDLE open_for_times(const std::string& path, DWORD access) {
  return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A missing entry gives none, which the constructor of TemporaryUserFolders records as unset so
// that the destructor deletes the entry.
std::optional<std::wstring> read_local_app_data(HKEY key) {
  wchar_t buffer[4096];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExW(key, kLocalAppData, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is in bytes and normally counts the terminating zero. Going through c_str() cuts the
  // text at the first zero: "C:\A" arrives as 10 bytes, which are 5 characters, and 4 of them
  // remain.
  return std::wstring(buffer, size / sizeof(wchar_t)).c_str();
}

// The size must be in bytes with the terminating zero included: 4 characters give (4 + 1) * 2 =
// 10. REG_EXPAND_SZ matters when the old value is put back, since variables in it, such as
// %USERPROFILE%, are read unexpanded and must still be expanded later.
void write_local_app_data(HKEY key, const std::wstring& value) {
  RegSetValueExW(key, kLocalAppData, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

std::string native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

const char* const kProgramName = "Keyspark.exe";

// The lists are partial on purpose of comparison: cp1252 and iso8859-15 are expected while
// shiftjis must be absent, so a payload that took in the whole encoding folder would not match.
std::vector<std::pair<std::string, std::optional<std::string>>> platform_runtime_files() {
  const std::string deps = KEYSPARK_WINDOWS_DEPS;
  return {
      {"Keyspark.ico", KEYSPARK_ICO},
      {"tcl86.dll", deps + "/bin/tcl86.dll"},
      {"tk86.dll", deps + "/bin/tk86.dll"},
      {"zlib1.dll", deps + "/bin/zlib1.dll"},
      {"lib/tcl8.6/init.tcl", deps + "/lib/tcl8.6/init.tcl"},
      {"lib/tcl8.6/encoding/cp1252.enc", deps + "/lib/tcl8.6/encoding/cp1252.enc"},
      {"lib/tcl8.6/encoding/iso8859-15.enc", deps + "/lib/tcl8.6/encoding/iso8859-15.enc"},
      {"lib/tk8.6/tk.tcl", deps + "/lib/tk8.6/tk.tcl"},
      {"lib/tk8.6/ttk/ttk.tcl", deps + "/lib/tk8.6/ttk/ttk.tcl"},
      {"Keyspark.png", std::nullopt},
      {"lib/tcl8.6/tzdata", std::nullopt},
      {"lib/tcl8.6/msgs", std::nullopt},
      {"lib/tcl8.6/encoding/shiftjis.enc", std::nullopt},
      {"lib/tk8.6/demos", std::nullopt},
      {"lib/tk8.6/images", std::nullopt},
      {"lib/tk8.6/msgs", std::nullopt},
  };
}

// GetBinaryTypeW judges by the file's content and not its extension, and it fails for a DLL. The
// type it reports is not needed, but the call requires a place for it.
bool is_executable(const std::string& path) {
  DWORD type = 0;
  return GetBinaryTypeW(wide(path).c_str(), &type) != 0;
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

// A null value removes the variable. The converted strings are temporaries that live until the
// call is over, so their pointers stay valid. This changes the environment that child processes
// inherit, not the copy that getenv reads.
void set_environment(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(to_utf16(name).c_str(), value ? to_utf16(*value).c_str() : nullptr);
}

TemporaryFolder::TemporaryFolder() {
  // Tells apart the folders of one process. It also advances on a failed attempt, so the next
  // attempt tries another name.
  static std::atomic<unsigned> sequence{0};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = L"keyspark-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(sequence.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount() % 100000);
    const fs::path candidate = base / name;
    // CreateDirectoryW fails if the name exists, so success means that the folder is new and
    // belongs to this object.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = native(from_utf16(candidate.wstring()));
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(fs::path(wide(path_)), ignored);
}

TemporaryUserFolders::TemporaryUserFolders() {
  fs::create_directories(fs::path(wide(home())));
  // The shell hands out a folder only while it exists.
  fs::create_directories(fs::path(wide(cache())));
  // The mutex is created unowned, so the process that creates it and those that open it all gain
  // ownership in the same way, by the wait below.
  const HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\keyspark-launcher-tests-local-app-data");
  if (lock == nullptr) throw std::runtime_error("cannot create the lock of the shell folder");
  const DWORD waited = WaitForSingleObject(lock, INFINITE);
  // WAIT_ABANDONED also grants ownership: the earlier owner ended without releasing the mutex.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) throw std::runtime_error("cannot take the lock");
  lock_ = lock;
  HKEY key = nullptr;
  // Opens the key, or creates it if it is missing, with only the rights to read and set values.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the shell folders");
  }
  // The old value must be read before the write below, or the test's own folder would be saved as
  // the user's.
  if (auto old = read_local_app_data(key)) {
    saved_.emplace_back(kLocalAppDataName, from_utf16(*old));
  } else {
    unset_.emplace_back(kLocalAppDataName);
  }
  write_local_app_data(key, to_utf16(cache()));
  RegCloseKey(key);
  for (const char* name : ONEFILE_ENV_VARS) set_environment(name, std::nullopt);
}

// The entry is put back before the mutex is released; otherwise the next test process could save
// this test's folder as the old value. folder_ is removed only after this body.
TemporaryUserFolders::~TemporaryUserFolders() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    // The constructor fills either saved_ or unset_ with one name, so the entry is either
    // rewritten or deleted, not both.
    for (const auto& [name, value] : saved_) write_local_app_data(key, to_utf16(value));
    if (!unset_.empty()) RegDeleteValueW(key, kLocalAppData);
    RegCloseKey(key);
  }
  // A mutex belongs to the thread that took it, so the object must be destroyed on the thread that
  // made it.
  ReleaseMutex(static_cast<HANDLE>(lock_));
  CloseHandle(static_cast<HANDLE>(lock_));
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  // Sharing for writing and deletion allows reading a file that another process still holds open.
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + path);
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  // At the end of the file ReadFile succeeds with zero bytes, which ends the loop.
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  CloseHandle(file);
  return bytes;
}

std::string read_text(const std::string& path) {
  const auto bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

void write_bytes(const std::string& path, std::span<const unsigned char> data) {
  fs::create_directories(fs::path(wide(path)).parent_path());
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + path);
  DWORD written = 0;
  // Empty data needs no write, as CREATE_ALWAYS has already left an empty file. A write of fewer
  // bytes than asked counts as failed.
  const bool ok = data.empty() || (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                                   written == data.size());
  // Closed before the check, so that the exception does not leak the handle.
  CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::map<std::string, std::string> files_below(const std::string& folder) {
  std::map<std::string, std::string> files;
  const fs::path root(wide(folder));
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto type = entry.symlink_status().type();
    if (type == fs::file_type::directory) continue;
    // The generic form has '/' between names, so the map's keys look the same as on POSIX systems.
    const std::string name = from_utf16(entry.path().lexically_relative(root).generic_wstring());
    const std::string full = from_utf16(entry.path().wstring());
    files[name] = type == fs::file_type::regular ? read_text(full) : "(not a regular file)";
  }
  return files;
}

std::int64_t modification_time(const std::string& path) {
  const HANDLE file = open_for_times(path, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  const bool ok = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &written);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot read the time of " + path);
  // 100 ns intervals since 1601 as nanoseconds since 1970.
  const auto ticks = (static_cast<std::int64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  // One interval after the start of 1970 gives 1 * 100 = 100 ns.
  return (ticks - 116444736000000000) * 100;
}

void backdate(const std::string& path) {
  const HANDLE file = open_for_times(path, FILE_WRITE_ATTRIBUTES);
  // 2001-01-01 00:00 UTC in 100 ns intervals since 1601.
  constexpr std::uint64_t kPast = 116444736000000000 + 978307200ull * 10000000;
  // FILETIME holds two 32-bit halves; the first cast keeps the low bits and the shift brings down
  // the high ones.
  const FILETIME past{static_cast<DWORD>(kPast), static_cast<DWORD>(kPast >> 32)};
  // The null leaves the creation time alone. modification_time then returns 978307200000000000,
  // the same as on POSIX systems.
  const bool ok = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, &past, &past);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot backdate " + path);
}

}  // namespace keyspark::testing
