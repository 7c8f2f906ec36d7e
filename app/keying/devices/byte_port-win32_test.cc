// Windows only: the byte port's failures. No test opens a real port: COM250 does not exist in the test
// prefix, and the file is one of our own.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "keying/devices/byte_port.h"

namespace keyspark {
namespace {

TEST(BytePortWin32, APortThatIsNotThereFailsWithItsName) {
  auto port = BytePort::open("COM250");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().rfind("COM250: ", 0), 0u) << port.error();
}

TEST(BytePortWin32, AFileIsNoSerialDevice) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("keyspark-byte-port-" + std::to_string(GetCurrentProcessId()) + ".txt");
  std::ofstream(file) << "not a port";
  auto port = BytePort::open("\\\\.\\" + file.string());
  EXPECT_FALSE(port) << "the line setup of a file fails";
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace keyspark
