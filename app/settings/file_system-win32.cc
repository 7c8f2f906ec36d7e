// Windows file-system services: the settings next to the program or under %APPDATA%, replaced
// durably with MoveFileExW while a lock file gives one saver at a time its turn.
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/utf16-win32.h"
#include "settings/file_system.h"

namespace keyspark {

namespace {

namespace fs = std::filesystem;

Failure win_failure(DWORD err) { return Failure{system_message(err)}; }

// Paths are UTF-8 inside the program; a narrow std::filesystem::path would read the ANSI code page.
fs::path to_path(const std::string& utf8) { return fs::path(to_utf16(utf8)); }
std::string from_path(const fs::path& p) { return from_utf16(p.native()); }

constexpr std::string_view kNotRegular = "not a regular file";

/// Owns a handle; closes it when it goes.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);  // a device that takes nothing would keep this loop going
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

/// The turn of one saver: an exclusive lock on the first byte of "<tmp>.lock". The lock file is
/// never removed, so that every saver locks the same file; it is tiny and only ever empty.
class Turn {
 public:
  explicit Turn(Handle file) : file_(std::move(file)) {}
  Turn(Turn&&) = default;
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    // Unlocked before the handle closes: the next saver is woken by the unlock at once.
    OVERLAPPED at{};
    if (file_) UnlockFileEx(file_.get(), 0, 1, 0, &at);
  }

 private:
  Handle file_;
};

Result<Turn> take_turn(const std::string& tmp_path) {
  Handle lock(CreateFileW(to_utf16(tmp_path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!lock) return win_failure(GetLastError());
  // Asked for again and again rather than waited for: a save takes milliseconds, and a copy that hangs
  // while it holds the lock must not hang this window too. After 10 s on the clock the save fails and
  // says why; the next change tries again. The clock, not a count of sleeps: Sleep(1) lasts a whole
  // timer tick (15.6 ms) unless someone asked for a finer timer, which would stretch 10 000 sleeps to
  // over two minutes.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return win_failure(err);
    if (GetTickCount64() >= deadline) return win_failure(ERROR_LOCK_VIOLATION);
    Sleep(1);
  }
  return Turn(std::move(lock));
}

/// Moves `from` over `to`. A file that anyone has open cannot be replaced on Windows, and a reader
/// (another copy loading its settings, a virus scanner) holds it only for a moment: a few short
/// retries before giving up.
bool replace_retrying(const std::wstring& from, const std::wstring& to) {
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == kAttempts) {
      SetLastError(err);
      return false;
    }
    Sleep(10);
  }
}

}  // namespace

Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  const std::wstring wpath = to_utf16(path);
  // Only a regular file is opened: a device such as COM3 would act on being opened.
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return win_failure(err);
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Failure{std::string(kNotRegular)};
  Handle f(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return win_failure(err);
  }
  // Checked again on what was opened: a name can reach a device.
  if (GetFileType(f.get()) != FILE_TYPE_DISK) return Failure{std::string(kNotRegular)};
  std::string bytes;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return win_failure(GetLastError());
    if (n == 0) break;
    bytes.append(buf, n);
  }
  return std::optional<std::string>(std::move(bytes));
}

Status rename_replacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(to_utf16(from).c_str(), to_utf16(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win_failure(GetLastError());
  }
  return {};
}

Result<std::string> link_target(const std::string& path) {
  fs::path p = to_path(path);
  // As many links as the system itself follows in one path.
  for (int hops = 0; hops < 63; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || st.type() != fs::file_type::symlink) return from_path(p);
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return Failure{ec.message()};
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return win_failure(ERROR_CANT_RESOLVE_FILENAME);
}

Result<std::string> move_aside(const std::string& path, std::string_view suffix) {
  std::string from = path;
  if (const Result<std::string> target = link_target(path); target && *target != path) {
    std::error_code ec;
    if (fs::is_regular_file(to_path(*target), ec)) from = *target;
  }
  std::string to = from + std::string(suffix);
  if (const Status moved = rename_replacing(from, to); !moved) return Failure{moved.error()};
  return to;
}

Status update_file_durably(const std::string& path, const std::string& tmp_path, const FileUpdate& update) {
  Result<Turn> turn = take_turn(tmp_path);
  if (!turn) return Failure{turn.error()};
  const std::wstring wtmp = to_utf16(tmp_path);
  // Read under the lock: another saver's file is either wholly before this read or wholly after
  // this replace, so no change of either is lost.
  const Result<std::optional<std::string>> now = read_whole_file(path);
  const std::string* current = now && *now ? &**now : nullptr;
  const std::optional<std::string> bytes = update(current);
  if (!bytes) return {};
  auto fail = [&](DWORD err) -> Status {
    DeleteFileW(wtmp.c_str());
    return win_failure(err);
  };
  {
    // Delete sharing: a failed write removes the temporary file while it is still open.
    Handle f(CreateFileW(wtmp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (!f) return win_failure(GetLastError());
    if (!write_all(f.get(), *bytes)) return fail(GetLastError());
    // The data must be on the disk before the name points at it.
    if (!FlushFileBuffers(f.get())) return fail(GetLastError());
  }
  if (!replace_retrying(wtmp, to_utf16(path))) return fail(GetLastError());
  return {};
}

Status replace_file_durably(const std::string& path, const std::string& tmp_path, std::string_view bytes) {
  return update_file_durably(path, tmp_path,
                             [bytes](const std::string*) { return std::optional<std::string>(std::in_place, bytes); });
}

bool is_writable(const std::string& path) {
  const std::wstring wpath = to_utf16(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // The access rules of a folder are read best by trying: a file that is gone when closed.
    const std::wstring probe = (fs::path(wpath) / (L".keyspark-write-test-" + std::to_wstring(GetCurrentProcessId())))
                                   .wstring();
    const Handle f(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return static_cast<bool>(f);
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) return false;
  const Handle f(CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Held open without sharing by another program: the right to write it is still ours.
  return f || GetLastError() == ERROR_SHARING_VIOLATION;
}

std::string program_file(std::string_view argv0) {
  if (argv0.find_first_of("/\\") == std::string_view::npos) {
    // Started through PATH: argv[0] names no folder, so ask the system.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n > 0 && n < buf.size()) return from_utf16(std::wstring_view(buf.data(), n));
  }
  std::error_code ec;
  const fs::path p = fs::absolute(to_path(std::string(argv0)), ec);
  return ec ? std::string(argv0) : from_path(p.lexically_normal());
}

std::string running_program_file() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(buf), ec);
  return from_path(ec ? fs::path(buf) : real);
}

std::string user_cache_folder() {
  wchar_t local[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local))) return {};
  return from_utf16(local);
}

bool is_within(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(to_path(path), ec), ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(fs::absolute(to_path(folder), ec), ec);
  if (ec || f.empty()) return false;
  // Windows compares file names without regard to case.
  const auto same = [](const fs::path& a, const fs::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
  };
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || !same(*pi, *fi)) return false;
  }
  return true;
}

std::string app_data_folder() {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, 32768);
  if (n > 0 && n < 32768) return from_utf16(std::wstring_view(buf, n));
  // No APPDATA: the user's own folder.
  wchar_t profile[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile))) {
    return from_utf16(profile);
  }
  return ".";
}

std::string_view text_line_end() { return "\r\n"; }

}  // namespace keyspark
