// UDP through BSD sockets; message ids from libuuid.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "net/udp_socket.h"

namespace keyspark {

UdpSocket::~UdpSocket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace {

Failure errno_failure(int err) { return Failure{std::system_category().message(err)}; }

}  // namespace

Status UdpSocket::open(double receive_timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_failure(errno);
  handle_ = fd;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout);
  tv.tv_usec = static_cast<suseconds_t>(std::lround((receive_timeout - static_cast<double>(tv.tv_sec)) * 1e6));
  if (tv.tv_usec >= 1000000) tv.tv_sec += 1, tv.tv_usec -= 1000000;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "wait for ever"
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno_failure(errno);
  return {};
}

Status UdpSocket::send_to(const std::string& host, int port, std::string_view data) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    if (rc == EAI_SYSTEM) return errno_failure(errno);
    return Failure{gai_strerror(rc)};
  }
  const ssize_t n = ::sendto(static_cast<int>(handle_), data.data(), data.size(), 0, res->ai_addr, res->ai_addrlen);
  const int err = errno;
  ::freeaddrinfo(res);
  if (n < 0) return errno_failure(err);
  return {};
}

Result<std::optional<std::string>> UdpSocket::receive() {
  std::string buf(65535, '\0');
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(handle_), buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>();
    return errno_failure(errno);
  }
}

std::string new_message_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace keyspark
