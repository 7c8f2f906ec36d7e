// Helpers for the settings tests: temporary folders, environment variables, an unprivileged user.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

// The platform's side (ScopedEnv, AsUnprivileged, make_temp_dir, file_id), chosen by the build.
#include "settings/test_support_platform.h"

namespace keyspark::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(make_temp_dir()) {
    // Reachable by the unprivileged user of AsUnprivileged.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      // A link's mode is its target's: a link to a device or a file elsewhere must not be touched.
      if (e.is_symlink(ec)) continue;
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Lets a number of threads go at the same moment. Not std::latch: the MinGW-w64 GCC 12 library
/// behind the Windows tree puts a latch's waiter to sleep on a condition variable that the last
/// arrival's notify can miss, so now and then a thread sleeps at the latch for ever. Spinning here
/// cannot miss its moment.
class StartGate {
 public:
  explicit StartGate(int threads) : waiting_(threads) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace keyspark::testing
