// POSIX file-system services; the per-user settings folder follows the XDG convention.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"
#include "settings/file_system.h"

namespace keyspark {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::system_category().message(err); }

Failure errno_failure(int err) { return Failure{errno_text(err)}; }

constexpr std::string_view kNotRegular = "not a regular file";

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Opens the temporary file of a save and holds its lock. A saver that held the lock before us
/// may have renamed the file we opened into place, or removed it; writing that one would tear the
/// settings file, so we open whatever the name holds now and wait again.
Result<UniqueFd> open_locked(const std::string& tmp_path) {
  // Each retry means another save has finished, so this ends unless something outside keeps
  // replacing the file.
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Not truncated yet: until the lock is ours, another saver may be writing it. Non-blocking, so
    // that a FIFO in its place fails instead of waiting for a reader.
    UniqueFd f(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!f) return errno_failure(errno);
    int rc;
    do rc = ::flock(f.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno_failure(errno);
    struct stat held {}, named {};
    if (::fstat(f.get(), &held) != 0) return errno_failure(errno);
    if (::stat(tmp_path.c_str(), &named) == 0 && same_file(held, named)) {
      if (!S_ISREG(held.st_mode)) return Failure{tmp_path + " is " + std::string(kNotRegular)};
      return f;
    }
  }
  return Failure{"the temporary file " + tmp_path + " kept being replaced"};
}

}  // namespace

Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  // Only a regular file is opened: a FIFO would block the start, and opening a device can act on
  // it (a serial port raises its control lines).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_failure(errno);
  }
  if (!S_ISREG(st.st_mode)) return Failure{std::string(kNotRegular)};
  // Non-blocking and checked again, for whatever took the file's place since.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_failure(errno);
  }
  if (::fstat(f.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return Failure{std::string(kNotRegular)};
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

Status rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
  return {};
}

Result<std::string> link_target(const std::string& path) {
  fs::path p = path;
  // As many links as the system itself follows in one path.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p.string();
      return errno_failure(errno);
    }
    if (!S_ISLNK(st.st_mode)) return p.string();
    std::error_code ec;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return Failure{ec.message()};
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return errno_failure(ELOOP);
}

Result<std::string> move_aside(const std::string& path, std::string_view suffix) {
  std::string from = path;
  if (const Result<std::string> target = link_target(path); target && *target != path) {
    struct stat st {};
    if (::lstat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) from = *target;
  }
  std::string to = from + std::string(suffix);
  if (const Status moved = rename_replacing(from, to); !moved) return Failure{moved.error()};
  return to;
}

Status update_file_durably(const std::string& path, const std::string& tmp_path, const FileUpdate& update) {
  Result<UniqueFd> locked = open_locked(tmp_path);
  if (!locked) return Failure{locked.error()};
  UniqueFd f = std::move(*locked);
  // Removed under the lock, so a waiting saver finds the name gone and starts afresh.
  auto fail = [&](int err) -> Status {
    ::unlink(tmp_path.c_str());
    return errno_failure(err);
  };
  // Read under the lock: another saver's file is either wholly before this read or wholly after
  // this rename, so no change of either is lost.
  const Result<std::optional<std::string>> now = read_whole_file(path);
  const std::string* current = now && *now ? &**now : nullptr;
  const std::optional<std::string> bytes = update(current);
  if (!bytes) {
    ::unlink(tmp_path.c_str());
    return {};
  }
  struct stat old {};
  const bool had_old = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (::ftruncate(f.get(), 0) != 0) return fail(errno);
  if (had_old) (void)::fchmod(f.get(), old.st_mode & 07777);  // best effort: a private file stays private
  if (!write_all(f.get(), *bytes)) return fail(errno);
  // The lock must last until the rename, so the descriptor stays open until then; fsync has
  // already reported any write that did not reach the disk.
  if (::fsync(f.get()) != 0) return fail(errno);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail(errno);
  f.reset();
  // The rename itself must reach the disk too, or a power loss could bring back the old file.
  const std::string dir = fs::path(path).parent_path().string();
  const UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return {};
}

Status replace_file_durably(const std::string& path, const std::string& tmp_path, std::string_view bytes) {
  return update_file_durably(path, tmp_path,
                             [bytes](const std::string*) { return std::optional<std::string>(std::in_place, bytes); });
}

bool is_writable(const std::string& path) {
  // The effective ids decide what the process may write, so test with them.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string program_file(std::string_view argv0) {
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

std::string running_program_file() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string user_cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return {};
  return (fs::path(home) / ".cache").string();
}

bool is_within(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || f.empty()) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the empty last part of a folder given with a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::string app_data_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : ".";
  }
  return (fs::path(home) / ".config").string();
}

std::string_view text_line_end() { return "\n"; }

}  // namespace keyspark
