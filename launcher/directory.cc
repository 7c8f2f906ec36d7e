#include "directory.h"

#include <algorithm>

#include "constants.h"
#include "path_spec.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

bool fits(const std::string& path) { return path.size() + 1 <= kPathCapacity; }

}  // namespace

Expected<bool> DirectoryCache::contains(const std::string& directory) {
  if (!seeded_) {
    seeded_ = true;
    std::string home;
    if (Status status = expand_path_spec(home, "{HOME}", kPathCapacity); !status.ok()) return status.failure();
    // A home folder that is not there yet must be made like any other, or a cache below it never is.
    if (is_directory(home)) add(home);
  }
  return std::find(known_.begin(), known_.end(), directory) != known_.end();
}

void DirectoryCache::add(const std::string& directory) {
  if (known_.size() < kCapacity) known_.push_back(directory);
}

std::optional<std::string> parent_path(const std::string& path) {
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == kPathSeparator) return path.substr(0, i);
  }
  return std::nullopt;
}

Expected<bool> ensure_directory(DirectoryCache& cache, const std::string& directory) {
  if (!fits(directory)) return Failure::abnormal();
  Expected<bool> known = cache.contains(directory);
  if (!known.ok() || known.value()) return known;
  if (is_volume_root(directory)) return true;
  const MakeDirectory made = make_directory(directory);
  if (made == MakeDirectory::failed) return false;
  if (made == MakeDirectory::created) cache.created(directory);
  cache.add(directory);
  return true;
}

Expected<bool> ensure_directory_tree(DirectoryCache& cache, const std::string& directory) {
  Expected<bool> made = ensure_directory(cache, directory);
  if (!made.ok() || made.value()) return made;
  const auto parent = parent_path(directory);
  if (!parent) return false;
  if (Expected<bool> above = ensure_directory_tree(cache, *parent); !above.ok()) return above;
  // A folder that still cannot be made shows up when its file is opened.
  return ensure_directory(cache, directory);
}

Status ensure_parent_directories(DirectoryCache& cache, const std::string& file) {
  if (!fits(file)) return Failure::abnormal();
  const auto parent = parent_path(file);
  if (!parent) return Status::success();
  Expected<bool> made = ensure_directory_tree(cache, *parent);
  if (!made.ok()) return made.failure();
  return Status::success();
}

}  // namespace keyspark::launcher
