// Test helpers for real files: a temporary folder that is the user's home and cache, file contents
// and modification times.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace keyspark::testing {

/// A fresh temporary folder, removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Points HOME and XDG_CACHE_HOME at a temporary folder and clears the launcher's variables for one test.
class TemporaryUserFolders {
 public:
  TemporaryUserFolders();
  ~TemporaryUserFolders();
  std::string home() const { return folder_.path() + "/home"; }
  std::string cache() const { return folder_.path() + "/cache"; }
  /// Where the launcher unpacks: the cache's Keyspark/1.7.5 folder.
  std::string target() const { return cache() + "/Keyspark/1.7.5"; }
  const std::string& root() const { return folder_.path(); }

 private:
  TemporaryFolder folder_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> unset_;
};

std::vector<unsigned char> read_bytes(const std::string& path);
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, std::span<const unsigned char> data);
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);
/// Every entry below the folder that is not a folder, by its path relative to the folder: a regular
/// file's content, or "(not a regular file)" for a symbolic link, FIFO or the like. Empty if it is missing.
std::map<std::string, std::string> files_below(const std::string& folder);
/// Modification time in nanoseconds since the epoch.
std::int64_t modification_time(const std::string& path);
/// Sets the modification time far in the past, so that any rewrite shows.
void backdate(const std::string& path);

}  // namespace keyspark::testing
