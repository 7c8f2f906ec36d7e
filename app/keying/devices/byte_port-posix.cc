// Serial devices as byte streams on POSIX, through termios: raw, the format asked for, no flow control.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"
#include "keying/devices/byte_port.h"
#include "keying/exclusive_tty.h"

namespace keyspark {
namespace {

Failure system_failure(const std::string& what, int err) { return Failure{what + ": " + std::strerror(err)}; }

speed_t baud_constant(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

tcflag_t size_flag(int bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

}  // namespace

BytePort::BytePort(BytePort&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

BytePort& BytePort::operator=(BytePort&& o) noexcept {
  if (this != &o) {
    (void)close();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

BytePort::~BytePort() { (void)close(); }

bool BytePort::is_open() const { return fd_ >= 0; }

Result<BytePort> BytePort::open(const std::string& path, const ByteFormat& format) {
  const speed_t speed = baud_constant(format.baud);
  if (speed == B0) return Failure{path + ": unsupported speed " + std::to_string(format.baud)};
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return system_failure(path, errno);
  if (!::isatty(fd.get())) return Failure{path + ": not a serial device"};
  if (auto err = claim_tty(fd.get())) return Failure{path + ": " + err->message()};

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return system_failure(path, errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
  // HUPCL: the lines drop at the last close, even when the program did not get to close the port.
  tio.c_cflag |= size_flag(format.data_bits) | CLOCAL | CREAD | HUPCL | (format.stop_bits == 2 ? CSTOPB : 0);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return system_failure(path, errno);
  // Bytes a device sent before it was opened belong to nobody.
  (void)::tcflush(fd.get(), TCIOFLUSH);

  BytePort port;
  port.path_ = path;
  port.fd_ = fd.release();
  if (auto s = port.set_dtr(format.dtr); !s) return Failure{s.error()};
  if (auto s = port.set_rts(format.rts); !s) return Failure{s.error()};
  return port;
}

namespace {

Status set_line(int fd, const std::string& path, int bit, bool on) {
  if (fd < 0) return Failure{path + ": not open"};
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return {};
  const int err = errno;
  // Ptys and some adapters have no modem lines; that is no reason to refuse them.
  if (err == ENOTTY || err == EINVAL) return {};
  return system_failure(path, err);
}

}  // namespace

Status BytePort::set_dtr(bool on) { return set_line(fd_, path_, TIOCM_DTR, on); }
Status BytePort::set_rts(bool on) { return set_line(fd_, path_, TIOCM_RTS, on); }

IoWaker::IoWaker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

IoWaker::~IoWaker() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void IoWaker::wake() noexcept {
  const int saved = errno;
  const char b = 1;
  // A full pipe has a wake-up in it already.
  if (write_fd_ >= 0) (void)!::write(write_fd_, &b, 1);
  errno = saved;
}

void IoWaker::drain() noexcept {
  char buf[64];
  while (read_fd_ >= 0 && ::read(read_fd_, buf, sizeof buf) > 0) {
  }
}

Result<std::size_t> BytePort::read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout, IoWaker* waker) {
  if (fd_ < 0) return Failure{path_ + ": not open"};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{fd_, POLLIN, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(p, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return system_failure(path_, errno);
    }
    if (rc == 0) return std::size_t{0};
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      waker->drain();
      return std::size_t{0};
    }
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Readable but nothing to read, or an error: the device hung up (a USB adapter pulled out, the
    // other side of a pty closed).
    if (n == 0) return Failure{path_ + ": the device went away"};
    return system_failure(path_, errno);
  }
}

Status BytePort::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Failure{path_ + ": not open"};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return system_failure(path_, errno);
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure{path_ + ": the device takes no more data"};
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return system_failure(path_, errno);
    if (p.revents & (POLLHUP | POLLERR)) return Failure{path_ + ": the device went away"};
  }
  return {};
}

Status BytePort::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // DTR off first: to the device the host has gone (some close their session on it).
  int bit = TIOCM_DTR;
  (void)::ioctl(fd, TIOCMBIC, &bit);
  if (::close(fd) != 0) return system_failure(path_, errno);
  return {};
}

}  // namespace keyspark
