// The launcher that is built: the payload it carries unpacks into the program and its runtime files.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "file_io.h"
#include "test_files.h"
#include "unpack.h"

extern "C" const unsigned char keyspark_payload_begin[];
extern "C" const unsigned char keyspark_payload_end[];

namespace keyspark::launcher {
namespace {

using testing::native;
using testing::read_bytes;

// The program itself is not run here: what it does is its own business, and a window needs a display.
TEST(KeysparkLauncher, CarriesTheProgramAndItsRuntimeFiles) {
  const std::span<const unsigned char> embedded(keyspark_payload_begin, keyspark_payload_end);
  const auto launcher = read_bytes(KEYSPARK_LAUNCHER);
  EXPECT_NE(std::search(launcher.begin(), launcher.end(), embedded.begin(), embedded.end()), launcher.end())
      << "the launcher file holds the payload";

  testing::TemporaryUserFolders folders;
  const auto program = unpack_payload(embedded, folders.target());
  ASSERT_TRUE(program.ok()) << program.failure().report;
  EXPECT_EQ(program.value(), native(folders.target() + "/" + testing::kProgramName));
  EXPECT_EQ(read_bytes(program.value()), read_bytes(KEYSPARK_PROGRAM));
  EXPECT_TRUE(testing::is_executable(program.value()));
  const std::string readme = testing::read_text(native(folders.target() + "/README.txt"));
  EXPECT_EQ(readme, testing::read_text(KEYSPARK_RUNTIME_README));
  EXPECT_EQ(readme.substr(0, readme.find('\n')), "Keyspark 1.7.5 - Morse transmitter") << "the version filled in";
  EXPECT_EQ(read_bytes(native(folders.target() + "/doc/morse-chart.txt")),
            read_bytes(KEYSPARK_RUNTIME_DIR "/doc/morse-chart.txt"));
  for (const auto& [name, source] : testing::platform_runtime_files()) {
    const std::string unpacked = native(folders.target() + "/" + name);
    if (source) {
      EXPECT_TRUE(testing::exists(unpacked) && read_bytes(unpacked) == read_bytes(*source)) << name;
    } else {
      EXPECT_FALSE(testing::exists(unpacked)) << name << " is left out";
    }
  }
}

}  // namespace
}  // namespace keyspark::launcher
