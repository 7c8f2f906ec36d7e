// Exclusive serial devices on POSIX: an advisory lock for other copies, TIOCEXCL for everyone else.
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "exclusive_tty.h"

namespace keyspark {

std::optional<std::error_code> claim_tty(int fd) {
  // The lock first: TIOCEXCL does not stop root, and two copies run as root would both key.
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::device_or_resource_busy);
    // A file system without locks (none for devices here) still gets the exclusive mode.
  }
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return std::error_code(errno, std::system_category());
  return std::nullopt;
}

}  // namespace keyspark
