// Files of the target directory on Windows. The handle of an output file is kept in the int that
// HandleToLong gives: kernel handles carry 32 significant bits on 64-bit Windows too.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "base/utf16-win32.h"
#include "crc32.h"
#include "file_io.h"
#include "long_path-win32.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

constexpr const char* kUnpackFailed = "Error, couldn't unpack file to target path.";
constexpr int kTemporaryNameAttempts = 100;
constexpr std::size_t kLongestName = 255;  // UTF-16 units in one folder entry

HANDLE handle_of(int fd) { return LongToHandle(fd); }

std::uint32_t random_number() {
  // Only tells attempts apart; CREATE_NEW keeps a taken name safe anyway.
  static std::atomic<std::uint32_t> sequence{0};
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  std::uint32_t x = static_cast<std::uint32_t>(counter.QuadPart) ^ static_cast<std::uint32_t>(counter.QuadPart >> 32) ^
                    (sequence.fetch_add(1) * 2654435761u) ^ GetTickCount();
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

/// The file's name, ".tmp", the process id and a random number, in the file's folder; the file's
/// name is cut short where the whole would not fit one folder entry.
std::string temporary_name(const std::string& path) {
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp%lu.%08x", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned>(random_number()));
  const std::size_t separator = path.find_last_of("\\/");
  const std::size_t base = separator == std::string::npos ? 0 : separator + 1;
  std::wstring name = to_utf16(std::string_view(path).substr(base));
  const std::size_t room = kLongestName - std::char_traits<char>::length(suffix);
  if (name.size() > room) {
    name.resize(room);
    // Never keep half of a surrogate pair.
    if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
  }
  return path.substr(0, base) + from_utf16(name) + suffix;
}

}  // namespace

std::uint32_t existing_file_crc32(const std::string& path) {
  // A link or junction is opened as itself, never followed: it counts as no usable file.
  const HANDLE file = CreateFileW(win32_path(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::uint32_t result = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain_file = GetFileInformationByHandle(file, &info) && GetFileType(file) == FILE_TYPE_DISK &&
                          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  LARGE_INTEGER size{};
  // An empty file cannot be mapped and gives 0, as a missing one does.
  if (plain_file && GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view != nullptr) {
        const std::uint32_t crc = crc32(view, static_cast<std::size_t>(size.QuadPart));
        result = crc == 0 ? 1 : crc;
        UnmapViewOfFile(view);
      }
      CloseHandle(mapping);
    }
  }
  CloseHandle(file);
  return result;
}

// Windows runs any file it can read; there is no permission to give.
void make_executable(const std::string&) {}

Expected<OutputFile> OutputFile::create(const std::string& path, bool) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string temporary = temporary_name(path);
    // CREATE_NEW: a name that is already taken is never opened.
    const HANDLE file = CreateFileW(win32_path(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (file == INVALID_HANDLE_VALUE) break;
    return OutputFile(HandleToLong(file), path, std::move(temporary));
  }
  return Failure::open_for_writing(path);
}

void remove_stale_temporary_files(const std::string& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(win32_path(folder + "\\*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  const long own = static_cast<long>(GetCurrentProcessId());
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string name = from_utf16(found.cFileName);
    const std::optional<long> owner = temporary_file_owner(name);
    if (!owner || *owner == own || process_is_running(*owner)) continue;
    DeleteFileW(win32_path(folder + "\\" + name).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      temporary_path_(std::move(other.temporary_path_)),
      placed_(other.placed_),
      replaced_path_(std::move(other.replaced_path_)) {
  other.fd_ = -1;
  other.temporary_path_.clear();
  other.placed_ = false;
  other.replaced_path_.clear();
}

OutputFile::~OutputFile() {
  if (fd_ != -1) CloseHandle(handle_of(fd_));
  if (!temporary_path_.empty()) DeleteFileW(win32_path(temporary_path_).c_str());
  if (!replaced_path_.empty()) DeleteFileW(win32_path(replaced_path_).c_str());
}

Status OutputFile::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_of(fd_), p, piece, &written, nullptr)) {
      return Failure::system(kUnpackFailed, static_cast<int>(GetLastError()));
    }
    if (written == 0) return Failure::system(kUnpackFailed, ERROR_WRITE_FAULT);
    p += written;
    size -= written;
  }
  return Status::success();
}

Status OutputFile::close() {
  const HANDLE file = handle_of(fd_);
  fd_ = -1;
  if (!CloseHandle(file)) return Failure::system(kUnpackFailed, static_cast<int>(GetLastError()));
  return Status::success();
}

Status OutputFile::put_in_place() {
  const std::wstring temporary = win32_path(temporary_path_);
  const std::wstring own_name = win32_path(path_);
  // A second name for what is there now, for undo; the file's own name never goes missing meanwhile.
  // File systems without hard links keep nothing: undo then removes.
  // Only where the file could be replaced at all: a second name for a file that another program
  // holds open without delete sharing could not be removed again when the replacement fails.
  const HANDLE replaceable = CreateFileW(own_name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (replaceable != INVALID_HANDLE_VALUE) {
    CloseHandle(replaceable);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      std::string replaced = temporary_name(path_);
      if (CreateHardLinkW(win32_path(replaced).c_str(), own_name.c_str(), nullptr)) {
        replaced_path_ = std::move(replaced);
        break;
      }
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
    }
  }
  if (!MoveFileExW(temporary.c_str(), own_name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    if (!replaced_path_.empty()) DeleteFileW(win32_path(replaced_path_).c_str());
    replaced_path_.clear();
    // A program that another start put in place and now runs cannot be replaced; the same content
    // there is as good as ours, and it is not this run's to take back.
    const std::uint32_t ours = existing_file_crc32(temporary_path_);
    if (ours == 0 || existing_file_crc32(path_) != ours) return Failure::open_for_writing(path_);
    DeleteFileW(temporary.c_str());
    temporary_path_.clear();
    return Status::success();
  }
  temporary_path_.clear();
  placed_ = true;
  return Status::success();
}

void OutputFile::undo() {
  if (!placed_) return;
  placed_ = false;
  const std::wstring own_name = win32_path(path_);
  if (replaced_path_.empty() ||
      !MoveFileExW(win32_path(replaced_path_).c_str(), own_name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(own_name.c_str());
  }
  replaced_path_.clear();
}

void OutputFile::keep() {
  placed_ = false;
  if (!replaced_path_.empty()) DeleteFileW(win32_path(replaced_path_).c_str());
  replaced_path_.clear();
}

}  // namespace keyspark::launcher
