// POSIX file-system services; the per-user settings folder follows the XDG convention.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <filesystem>

#include "settings/file_system.h"

namespace keyspark {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

/// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FileContent read_whole_file(const std::string& path) {
  FileContent out;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    out.status = errno == ENOENT ? FileContent::Status::missing : FileContent::Status::failed;
    out.error = errno_text(errno);
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno_text(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  out.status = FileContent::Status::ok;
  return out;
}

std::optional<std::string> rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text(errno);
  return std::nullopt;
}

std::optional<std::string> replace_file_durably(const std::string& path, const std::string& tmp_path,
                                                std::string_view bytes) {
  struct stat old {};
  const bool had_old = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  Fd f(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return errno_text(errno);
  auto fail = [&](int err) -> std::optional<std::string> {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(tmp_path.c_str());
    return errno_text(err);
  };
  if (had_old) (void)::fchmod(f.fd, old.st_mode & 07777);  // best effort: a private file stays private
  if (!write_all(f.fd, bytes)) return fail(errno);
  if (::fsync(f.fd) != 0) return fail(errno);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    return errno_text(err);
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    return errno_text(err);
  }
  // The rename itself must reach the disk too, or a power loss could bring back the old file.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) (void)::fsync(d.fd);
  return std::nullopt;
}

bool is_writable(const std::string& path) {
  // The effective ids decide what the process may write, so test with them.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string program_file(std::string_view argv0) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (argv0.find('/') == std::string_view::npos) {
    // Started through PATH: argv[0] names no folder, so ask the kernel.
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  }
  const fs::path p = fs::absolute(fs::path(argv0), ec);
  return ec ? std::string(argv0) : p.lexically_normal().string();
}

std::string app_data_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    home = ".";
  }
  return (std::filesystem::path(home) / ".config").string();
}

std::string_view text_line_end() { return "\n"; }

}  // namespace keyspark
