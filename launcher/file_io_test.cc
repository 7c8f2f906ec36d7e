#include "file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "test_data.h"
#include "test_files.h"

namespace keyspark {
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
    EXPECT_EQ(access(path.c_str(), X_OK) == 0, executable) << path;
  }
  // A program file that lost its permission gets it back.
  ASSERT_EQ(chmod((folder.path() + "/program").c_str(), 0644), 0);
  make_executable(folder.path() + "/program");
  EXPECT_EQ(access((folder.path() + "/program").c_str(), X_OK), 0);
}

}  // namespace
}  // namespace keyspark
