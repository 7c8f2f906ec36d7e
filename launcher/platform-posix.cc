// The launcher's platform facts on POSIX systems; the folder rules follow the XDG base directories.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "constants.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

std::optional<std::string> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid by the XDG rules and are ignored, as is an empty one.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> module_file_name() {
  std::string buffer(kPathCapacity, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::string> temp_folder() {
  if (auto tmpdir = absolute_from_environment("TMPDIR")) return tmpdir;
  return std::string("/tmp");
}

std::optional<std::string> home_folder() {
  if (auto home = absolute_from_environment("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> cache_folder() {
  if (auto cache = absolute_from_environment("XDG_CACHE_HOME")) return cache;
  auto home = home_folder();
  if (!home) return std::nullopt;
  while (!home->empty() && home->back() == '/') home->pop_back();
  return *home + "/.cache";
}

long current_process_id() { return static_cast<long>(getpid()); }

bool process_is_running(long pid) {
  if (pid <= 0) return true;  // would name a process group
  if (pid > INT_MAX) return false;
  // EPERM: it exists, it is just not ours to signal.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::int64_t system_time_100ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;  // 1601-01-01 to 1970-01-01
  return kUnixEpochIn100ns + static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

std::uint64_t high_resolution_counter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::string> full_path(const std::string& path) {
  std::string joined;
  if (!path.empty() && path[0] == '/') {
    joined = path;
  } else {
    std::string cwd(kPathCapacity, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
    cwd.resize(cwd.find('\0'));
    joined = cwd + "/" + path;
  }
  // Resolve "." and ".." textually, without following links.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  if (parts.empty()) return std::string(1, '/');
  std::string result;
  for (const auto& part : parts) {
    result += '/';
    result += part;
  }
  return result;
}

MakeDirectory make_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return MakeDirectory::created;
  return errno == EEXIST ? MakeDirectory::already_exists : MakeDirectory::failed;
}

void remove_empty_directory(const std::string& path) { (void)rmdir(path.c_str()); }

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_volume_root(const std::string& path) { return path == "/"; }

}  // namespace keyspark::launcher
