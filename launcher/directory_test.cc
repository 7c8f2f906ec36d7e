#include "directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "test_files.h"

namespace keyspark::launcher {
namespace {

bool exists_as_folder(const std::string& path) {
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
  EXPECT_TRUE(exists_as_folder(folders.cache() + "/Keyspark/1.7.5/tcl/tzdata/Atlantic"));
  EXPECT_FALSE(testing::exists(file));
  // The home folder seeds the cache, then each folder made is remembered once.
  const std::size_t known = cache.size();
  ASSERT_TRUE(ensure_parent_directories(cache, file).ok());
  EXPECT_EQ(cache.size(), known);
  EXPECT_TRUE(cache.contains(folders.home()).value());
}

TEST(EnsureDirectory, AHomeFolderThatDoesNotExistIsMadeNotTakenAsKnown) {
  testing::TemporaryUserFolders folders;
  const std::string home = folders.root() + "/not-yet";
  setenv("HOME", home.c_str(), 1);  // the folders object puts the old value back
  DirectoryCache cache;
  ASSERT_TRUE(ensure_parent_directories(cache, home + "/.cache/Keyspark/file").ok());
  EXPECT_TRUE(exists_as_folder(home + "/.cache/Keyspark"));
  EXPECT_TRUE(cache.contains(home).value()) << "known once made";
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
}  // namespace keyspark::launcher
