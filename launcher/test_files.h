// Test helpers for real files: a temporary folder that is the user's home and cache, file contents
// and modification times.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keyspark::testing {

/// The path with '/' turned into this system's separator.
std::string native(std::string path);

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

/// Points the user's home and cache folders at a temporary folder and clears the launcher's variables for
/// one test: HOME and XDG_CACHE_HOME on POSIX systems; on Windows the shell's local application-data
/// folder (the profile folder stays the user's), under a lock that other test processes share.
class TemporaryUserFolders {
 public:
  TemporaryUserFolders();
  ~TemporaryUserFolders();
  std::string home() const { return native(folder_.path() + "/home"); }
  std::string cache() const { return native(folder_.path() + "/cache"); }
  /// Where the launcher unpacks: the cache's Keyspark/1.7.5 folder.
  std::string target() const { return native(cache() + "/Keyspark/1.7.5"); }
  const std::string& root() const { return folder_.path(); }

 private:
  TemporaryFolder folder_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> unset_;
  void* lock_ = nullptr;  ///< Windows: the named mutex held while the shell folder is redirected
};


/// The first record's name in the built launcher's payload: the program.
extern const char* const kProgramName;

/// Runtime files that the built launcher's payload must or must not hold besides the program, the
/// README and doc: (name below the target with '/', the source file, or none where it must be absent).
std::vector<std::pair<std::string, std::optional<std::string>>> platform_runtime_files();

/// Whether the system would start the file as a program.
bool is_executable(const std::string& path);

/// This process's id.
long current_process_id();

/// Sets an environment variable of this process, or removes it when the value is none.
void set_environment(const std::string& name, const std::optional<std::string>& value);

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
