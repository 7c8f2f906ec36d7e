// A logger's end of the WinKeyer emulation's line, for tests: the pty behind the link opened as
// hosts open a WinKeyer, with every byte read kept with the time it arrived.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "keying/test_doubles.h"

namespace keyspark::testing {

/// The logger's end of the line: opened as hosts open a WinKeyer, raw, 1200 8N2. Every byte read
/// is kept with the steady time it arrived.
class EmulationHostEnd {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit EmulationHostEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CSTOPB;
    ::cfsetspeed(&tio, B1200);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~EmulationHostEnd() { close(); }
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  void send(const std::string& s) { send(Bytes(s.begin(), s.end())); }
  /// Reads what is there within `ms`.
  void read_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Looks at least once, also when the time is up already.
    for (bool first = true;; first = false) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (!first && left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      const double t = steady_now();
      for (ssize_t i = 0; i < n; ++i) got_.push_back({buf[i], t});
    }
  }
  Bytes bytes() const {
    Bytes out;
    for (const auto& g : got_) out.push_back(g.b);
    return out;
  }
  /// When `b` arrived first; negative when it did not.
  double time_of(std::uint8_t b) const {
    for (const auto& g : got_)
      if (g.b == b) return g.t;
    return -1;
  }
  void forget() { got_.clear(); }

 private:
  struct Got {
    std::uint8_t b;
    double t;
  };
  int fd_ = -1;
  std::vector<Got> got_;
};

}  // namespace keyspark::testing
