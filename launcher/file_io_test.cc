#include "file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <string>

#include "test_data.h"
#include "test_files.h"

namespace keyspark::launcher {
namespace {

TEST(ExistingFileCrc32, IsTheStoredFormOfTheContentOrZeroWithoutAUsableFile) {
  testing::TemporaryFolder folder;
  const std::string dir = folder.path();
  const auto data = pack::random_bytes(300000, 99);
  testing::write_bytes(dir + "/data", data);
  testing::write_bytes(dir + "/crc-zero", pack::with_crc32_zero(data));
  testing::write_text(dir + "/empty", "");
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/device").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/data").c_str(), (dir + "/link").c_str()), 0);

  struct Case {
    std::string name;
    std::uint32_t crc;
  } cases[] = {
      {"data", static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())))},
      {"crc-zero", 1},  // 0 would mean "no file"
      {"empty", 0},
      {"missing", 0},
      {"missing-folder/file", 0},
      {"folder", 0},
      {"device", 0},
      {"link", 0},  // a link is never followed: it counts as missing and is replaced
  };
  for (const auto& c : cases) EXPECT_EQ(existing_file_crc32(dir + "/" + c.name), c.crc) << c.name;
}

TEST(OutputFile, TheProgramIsCreatedExecutableAndDataIsNot) {
  testing::TemporaryFolder folder;
  for (const bool executable : {true, false}) {
    const std::string path = folder.path() + (executable ? "/program" : "/data");
    auto file = OutputFile::create(path, executable);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value().write("x", 1).ok());
    ASSERT_TRUE(file.value().close().ok());
    ASSERT_TRUE(file.value().put_in_place().ok());
    EXPECT_EQ(access(path.c_str(), X_OK) == 0, executable) << path;
  }
  // A program file that lost its permission gets it back.
  ASSERT_EQ(chmod((folder.path() + "/program").c_str(), 0644), 0);
  make_executable(folder.path() + "/program");
  EXPECT_EQ(access((folder.path() + "/program").c_str(), X_OK), 0);
}

TEST(OutputFile, IsWrittenBesideItsNameAndTakesItOnlyWhenPutInPlace) {
  testing::TemporaryFolder folder;
  const std::string path = folder.path() + "/file";
  testing::write_text(path, "old");
  {
    auto dropped = OutputFile::create(path, false);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(dropped.value().write("dropped", 7).ok());
  }
  EXPECT_EQ(testing::files_below(folder.path()), (std::map<std::string, std::string>{{"file", "old"}}))
      << "a file that is dropped leaves nothing behind";

  auto first = OutputFile::create(path, false);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().path(), path);
  {
    auto second = OutputFile::create(path, false);  // another file for the same name, dropped below
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first.value().temporary_path(), second.value().temporary_path());
    for (const auto* file : {&first.value(), &second.value()}) {
      EXPECT_EQ(file->temporary_path().rfind(path + ".tmp" + std::to_string(getpid()) + ".", 0), 0u)
          << file->temporary_path();
    }
    ASSERT_TRUE(second.value().close().ok());
  }
  ASSERT_TRUE(first.value().write("new", 3).ok());
  ASSERT_TRUE(first.value().close().ok());
  EXPECT_EQ(testing::read_text(path), "old") << "the name is untouched until the file is put in place";
  ASSERT_TRUE(first.value().put_in_place().ok());
  EXPECT_EQ(testing::read_text(path), "new");
  // Until kept, it can be taken back: the old file returns, and nothing else is left.
  first.value().undo();
  EXPECT_EQ(testing::files_below(folder.path()), (std::map<std::string, std::string>{{"file", "old"}}));

  auto kept = OutputFile::create(path, false);
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept.value().write("new", 3).ok());
  ASSERT_TRUE(kept.value().close().ok());
  ASSERT_TRUE(kept.value().put_in_place().ok());
  kept.value().keep();
  EXPECT_EQ(testing::files_below(folder.path()), (std::map<std::string, std::string>{{"file", "new"}}));
}

TEST(OutputFile, ALongNameIsCutInItsTemporaryNameOnly) {
  testing::TemporaryFolder folder;
  const std::string path = folder.path() + "/" + std::string(255, 'n');
  auto file = OutputFile::create(path, false);
  ASSERT_TRUE(file.ok());
  const std::string temporary = file.value().temporary_path();
  EXPECT_EQ(temporary.size() - folder.path().size() - 1, 255u);
  ASSERT_TRUE(file.value().close().ok());
  ASSERT_TRUE(file.value().put_in_place().ok());
  EXPECT_TRUE(testing::exists(path));
}

}  // namespace
}  // namespace keyspark::launcher
