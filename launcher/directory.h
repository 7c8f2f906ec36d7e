// Creating the folders of the target directory, remembering those known to exist.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "status.h"

namespace keyspark::launcher {

/// Folders known to exist during this run (at most 1024), seeded with the user's home folder.
class DirectoryCache {
 public:
  static constexpr std::size_t kCapacity = 1024;

  /// Whether the folder is known; the first call seeds the cache with the expansion of "{HOME}" if
  /// that folder exists.
  Expected<bool> contains(const std::string& directory);
  void add(const std::string& directory);
  std::size_t size() const { return known_.size(); }

  /// Notes a folder this run created, so that a failed run can take it away again.
  void created(const std::string& directory) { created_.push_back(directory); }
  /// The folders this run created, in the order it created them.
  const std::vector<std::string>& created() const { return created_; }

 private:
  bool seeded_ = false;
  std::vector<std::string> known_;
  std::vector<std::string> created_;
};

/// The path cut at its last separator at index 1 or later; none for "/x", "x" and the like.
std::optional<std::string> parent_path(const std::string& path);

/// Makes sure one folder exists, creating it if its parent exists. False when it cannot be made.
Expected<bool> ensure_directory(DirectoryCache& cache, const std::string& directory);

/// Makes sure the folder exists, creating missing parents first.
Expected<bool> ensure_directory_tree(DirectoryCache& cache, const std::string& directory);

/// Makes sure the folder that holds the file exists.
Status ensure_parent_directories(DirectoryCache& cache, const std::string& file);

}  // namespace keyspark::launcher
