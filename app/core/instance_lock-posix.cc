// The lock as a name in Linux's abstract socket namespace: the kernel frees it with the process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/instance_lock.h"

namespace keyspark {

struct InstanceLock::Native {
  int fd = -1;
};

InstanceLock::InstanceLock(const std::string& cfg_path) : native_(std::make_unique<Native>()) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;  // no lock to be had: the program runs as before
  // Per user, so that another user's copy on a file of its own never gets in the way.
  const std::string name = instance_lock_name(cfg_path) + "-" + std::to_string(::getuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] stays 0: the abstract namespace
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    native_->fd = fd;
    return;
  }
  another_ = errno == EADDRINUSE;
  ::close(fd);
}

InstanceLock::~InstanceLock() {
  if (native_->fd >= 0) ::close(native_->fd);
}

}  // namespace keyspark
