// The byte port on real pseudo-terminals: raw 8N2 at 1200 baud, reads that wait their timeout, writes
// of every byte, one owner at a time, and a device that goes away.
#include "keying/devices/byte_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace keyspark {
namespace {

using namespace std::chrono_literals;

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Pty() { close_master(); }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  /// What the port wrote, waiting up to `timeout` for `n` bytes.
  std::vector<std::uint8_t> read_master(std::size_t n, std::chrono::milliseconds timeout = 1s) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[64];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  int master = -1;
  std::string slave;
};

std::vector<std::uint8_t> read_port(BytePort& port, std::size_t n) {
  std::vector<std::uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buf[64];
    auto r = port.read(buf, 50ms);
    if (!r) ADD_FAILURE() << r.error();
    if (!r) break;
    got.insert(got.end(), buf, buf + *r);
  }
  return got;
}

TEST(BytePort, OpensAPtyRawIn1200Baud8N2WithoutFlowControl) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  auto port = BytePort::open(pty.slave);
  ASSERT_TRUE(port) << port.error();
  // The master's termios requests reach the slave's settings: the ones the port set.
  termios tio{};
  ASSERT_EQ(::tcgetattr(pty.master, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), B1200);
  EXPECT_EQ(::cfgetispeed(&tio), B1200);
  EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_TRUE(tio.c_cflag & CSTOPB) << "two stop bits";
  EXPECT_FALSE(tio.c_cflag & PARENB);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_TRUE(tio.c_cflag & HUPCL) << "the lines drop when the last user closes";
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(tio.c_oflag & OPOST);

  // Every byte value both ways, untouched: no ^C signal, no XON/XOFF, no CR/NL mapping, no echo.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
  EXPECT_EQ(read_port(*port, 256), all);
  ASSERT_TRUE(port->write(all)) << "write";
  EXPECT_EQ(pty.read_master(256), all);
  EXPECT_TRUE(pty.read_master(1, 200ms).empty()) << "nothing echoed back to the device";
}

TEST(BytePort, AReadWithNothingThereWaitsItsTimeoutAndReturnsNone) {
  Pty pty;
  auto port = BytePort::open(pty.slave);
  ASSERT_TRUE(port) << port.error();
  std::uint8_t buf[8];
  const auto start = std::chrono::steady_clock::now();
  auto r = port->read(buf, 80ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_GE(waited, 75ms);
  // A byte that comes during the wait ends it.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    const std::uint8_t b = 0xC4;
    (void)!::write(pty.master, &b, 1);
  });
  r = port->read(buf, 5s);
  late.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(buf[0], 0xC4);
}

TEST(BytePort, OpensThroughASymbolicLinkAndKeepsTheDeviceForItself) {
  Pty pty;
  const auto link = std::filesystem::temp_directory_path() / ("keyspark-wk-" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.slave, link);
  {
    auto port = BytePort::open(link.string());
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(port->path(), link.string());
    auto second = BytePort::open(pty.slave);
    EXPECT_FALSE(second) << "a second opener while the first has it";
    EXPECT_NE(second.error().find(pty.slave), std::string::npos) << second.error();
    EXPECT_TRUE(port->close());
    EXPECT_FALSE(port->is_open());
  }
  auto again = BytePort::open(pty.slave);
  EXPECT_TRUE(again) << "free once closed: " << again.error();
  std::filesystem::remove(link);
}

TEST(BytePort, ADeviceThatIsNotThereFailsWithTheSystemsMessage) {
  auto port = BytePort::open("/dev/keyspark-no-such-winkeyer");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "/dev/keyspark-no-such-winkeyer: " + std::string(std::strerror(ENOENT)));
  auto file = BytePort::open("/dev/null");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "/dev/null: not a serial device");
}

TEST(BytePort, ADeviceThatGoesAwayFailsTheReadAndTheWrite) {
  Pty pty;
  auto port = BytePort::open(pty.slave);
  ASSERT_TRUE(port) << port.error();
  pty.close_master();
  std::uint8_t buf[8];
  auto r = port->read(buf, 1s);
  EXPECT_FALSE(r) << "read " << (r ? *r : 0) << " bytes from a hung-up device";
  const std::uint8_t b[] = {0x0A};
  EXPECT_FALSE(port->write(b));
  EXPECT_TRUE(port->close());
}

}  // namespace
}  // namespace keyspark
