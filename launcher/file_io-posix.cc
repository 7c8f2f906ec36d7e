#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "crc32.h"
#include "file_io.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

constexpr const char* kUnpackFailed = "Error, couldn't unpack file to target path.";
constexpr int kTemporaryNameAttempts = 100;

/// Adds execute permission wherever read permission is granted.
void add_execute_permission(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) != 0) return;
  const mode_t mode = info.st_mode & 07777;
  (void)fchmod(fd, mode | ((mode & 0444) >> 2));
}

std::uint32_t random_number() {
  std::uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Without the system's randomness the clock still tells attempts apart; O_EXCL keeps them safe anyway.
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(now.tv_sec * 2654435761u);
}

/// A name in the file's folder that no other run picks: the file's name, ".tmp", the process id and a
/// random number. The file's name is cut short where the whole would not fit one folder entry.
std::string temporary_name(const std::string& path) {
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp%ld.%08x", static_cast<long>(getpid()),
                static_cast<unsigned>(random_number()));
  const std::string_view tail(suffix);
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path;
  if (name.size() - base > NAME_MAX - tail.size()) name.resize(base + NAME_MAX - tail.size());
  return name.append(tail);
}

}  // namespace

std::uint32_t existing_file_crc32(const std::string& path) {
  // Non-blocking, so that a FIFO or device squatting on a file's name cannot hang the start.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return 0;
  std::uint32_t result = 0;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (view != MAP_FAILED) {
      const std::uint32_t crc = crc32(view, size);
      result = crc == 0 ? 1 : crc;
      munmap(view, size);
    }
  }
  close(fd);
  return result;
}

void make_executable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  add_execute_permission(fd);
  close(fd);
}

Expected<OutputFile> OutputFile::create(const std::string& path, bool executable) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string temporary = temporary_name(path);
    // O_EXCL: a name that is already taken, even by a symbolic link, is never opened.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                        executable ? 0777 : 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    if (executable) add_execute_permission(fd);
    return OutputFile(fd, path, std::move(temporary));
  }
  return Failure::open_for_writing(path);
}

void remove_stale_temporary_files(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const long own = static_cast<long>(getpid());
  while (const dirent* entry = readdir(listing)) {
    const std::optional<long> owner = temporary_file_owner(entry->d_name);
    if (!owner || *owner == own || process_is_running(*owner)) continue;
    // unlink never removes a folder, so a folder that happens to be named so stays.
    (void)unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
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
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_path_.empty()) unlink(temporary_path_.c_str());
  if (!replaced_path_.empty()) unlink(replaced_path_.c_str());
}

Status OutputFile::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure::system(kUnpackFailed, errno);
    }
    if (n == 0) return Failure::system(kUnpackFailed, EIO);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::success();
}

Status OutputFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Failure::system(kUnpackFailed, errno);
  return Status::success();
}

// No fsync: after a power loss the next run's CRC comparison finds a damaged file and writes it again.
Status OutputFile::put_in_place() {
  // A second name for what is there now, a symbolic link as itself; the file's own name never goes
  // missing meanwhile. Folders and file systems without hard links keep nothing: undo then removes.
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string replaced = temporary_name(path_);
    if (link(path_.c_str(), replaced.c_str()) == 0) {
      replaced_path_ = std::move(replaced);
      break;
    }
    if (errno != EEXIST) break;
  }
  // A folder at the file's name, or a folder that forbids the change, is what "cannot be created" means now.
  if (rename(temporary_path_.c_str(), path_.c_str()) != 0) {
    if (!replaced_path_.empty()) unlink(replaced_path_.c_str());
    replaced_path_.clear();
    return Failure::open_for_writing(path_);
  }
  temporary_path_.clear();
  placed_ = true;
  return Status::success();
}

void OutputFile::undo() {
  if (!placed_) return;
  placed_ = false;
  if (replaced_path_.empty() || rename(replaced_path_.c_str(), path_.c_str()) != 0) unlink(path_.c_str());
  replaced_path_.clear();
}

void OutputFile::keep() {
  placed_ = false;
  if (!replaced_path_.empty()) unlink(replaced_path_.c_str());
  replaced_path_.clear();
}

}  // namespace keyspark::launcher
