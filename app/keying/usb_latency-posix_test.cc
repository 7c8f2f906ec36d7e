// The adapter's latency timer read from a sysfs folder laid out as the kernel's.
#include "usb_latency.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace keyspark {
namespace {

TEST(UsbLatency, ReadsTheTimerOfTheKeyingPortsTty) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("ks_sysfs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "ttyUSB0");
  std::filesystem::create_directories(root / "ttyUSB1");
  std::ofstream(root / "ttyUSB0" / "latency_timer") << "16\n";
  std::ofstream(root / "ttyUSB1" / "latency_timer") << "garbage\n";
  EXPECT_EQ(tty_name("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(latency_timer_path("/dev/ttyUSB0", root.string()), (root / "ttyUSB0" / "latency_timer").string());
  EXPECT_EQ(usb_latency_timer_ms("/dev/ttyUSB0", root.string()), 16);
  EXPECT_EQ(usb_latency_timer_ms("/dev/ttyUSB1", root.string()), std::nullopt);  // unreadable value
  EXPECT_EQ(usb_latency_timer_ms("/dev/ttyACM0", root.string()), std::nullopt);  // no USB serial adapter
  EXPECT_EQ(usb_latency_timer_ms("", root.string()), std::nullopt);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace keyspark
