// POSIX side of the test helpers: a private temporary folder, environment variables, a user
// without root's rights, a file's identity.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace keyspark::testing {

/// A new folder of our own under the system's temporary folder.
inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "keyspark-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

/// Sets an environment variable for the lifetime of the object (unset when `value` is none).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Permissions are not checked for root, so a test of a refused write runs as "nobody" while
/// this object lives. ok() is false when the switch was needed and failed.
class AsUnprivileged {
 public:
  AsUnprivileged() {
    if (::geteuid() == 0) {
      if (::setegid(65534) == 0) {
        if (::seteuid(65534) == 0) switched_ = true;
        else if (::setegid(0) != 0) std::abort();
      }
      failed_ = !switched_;
    }
  }
  AsUnprivileged(const AsUnprivileged&) = delete;
  AsUnprivileged& operator=(const AsUnprivileged&) = delete;
  ~AsUnprivileged() {
    if (switched_ && (::seteuid(0) != 0 || ::setegid(0) != 0)) std::abort();
  }
  bool ok() const { return !failed_; }

 private:
  bool switched_ = false;
  bool failed_ = false;
};

/// What tells one file from another on the disk (its inode); 0 when nothing is there.
inline unsigned long long file_id(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

/// How many files and sockets the process has open.
inline std::size_t open_handles() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

/// The environment variable naming the per-user settings folder.
inline constexpr const char* APP_DATA_VARIABLE = "XDG_CONFIG_HOME";

}  // namespace keyspark::testing
