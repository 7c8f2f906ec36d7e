#include "directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_files.h"

namespace keyspark {
namespace {

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(ParentPath, CutsAtTheLastSeparatorButNeverAtTheFirstCharacter) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  } cases[] = {
      {"/a/b/c", "/a/b"}, {"/a", std::nullopt}, {"a", std::nullopt}, {"a/b", "a"}, {"", std::nullopt}, {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
}

TEST(EnsureDirectory, CreatesMissingParentsAndRemembersWhatExists) {
  testing::TemporaryUserFolders folders;
  DirectoryCache cache;
  const std::string file = folders.cache() + "/Keyspark/1.7.5/tcl/tzdata/Atlantic/Madeira";
  ASSERT_TRUE(ensure_parent_directories(cache, file).ok());
  EXPECT_TRUE(is_directory(folders.cache() + "/Keyspark/1.7.5/tcl/tzdata/Atlantic"));
  EXPECT_FALSE(testing::exists(file));
  // The home folder seeds the cache, then each folder made is remembered once.
  const std::size_t known = cache.size();
  ASSERT_TRUE(ensure_parent_directories(cache, file).ok());
  EXPECT_EQ(cache.size(), known);
  EXPECT_TRUE(cache.contains(folders.home()).value());
}

TEST(EnsureDirectory, AFileInTheWayIsReportedAsNotMade) {
  testing::TemporaryUserFolders folders;
  testing::write_text(folders.root() + "/blocker", "a file, not a folder");
  DirectoryCache cache;
  const auto made = ensure_directory_tree(cache, folders.root() + "/blocker/below");
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(made.value());
}

TEST(EnsureDirectory, APathLongerThan4095UnitsEndsAbnormally) {
  DirectoryCache cache;
  const auto made = ensure_directory(cache, "/" + std::string(4095, 'd'));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.failure(), Failure::abnormal());
}

}  // namespace
}  // namespace keyspark
