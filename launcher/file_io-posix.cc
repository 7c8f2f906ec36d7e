#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crc32.h"
#include "file_io.h"

namespace keyspark {
namespace {

constexpr const char* kUnpackFailed = "Error, couldn't unpack file to target path.";

/// Adds execute permission wherever read permission is granted.
void add_execute_permission(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) != 0) return;
  const mode_t mode = info.st_mode & 07777;
  (void)fchmod(fd, mode | ((mode & 0444) >> 2));
}

}  // namespace

std::uint32_t existing_file_crc32(const std::string& path) {
  // Non-blocking, so that a FIFO or device squatting on a file's name cannot hang the start.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  add_execute_permission(fd);
  close(fd);
}

Expected<OutputFile> OutputFile::create(const std::string& path, bool executable) {
  // A FIFO without a reader then fails to open instead of blocking; regular files are unaffected.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                      executable ? 0777 : 0666);
  if (fd < 0) return Failure::open_for_writing(path);
  if (executable) add_execute_permission(fd);
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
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

}  // namespace keyspark
