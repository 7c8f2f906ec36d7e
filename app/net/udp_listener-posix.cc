// The UDP listener through BSD sockets, woken through a pipe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "net/udp_listener.h"

namespace keyspark {

namespace {

Failure errno_failure(int err) { return Failure{std::system_category().message(err)}; }

int fd(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

UdpListener::UdpListener() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = p[0];
    wake_write_ = p[1];
  }
}

UdpListener::~UdpListener() {
  for (const std::intptr_t h : {socket_, wake_read_, wake_write_})
    if (h >= 0) ::close(fd(h));
}

Status UdpListener::open(const std::string& address, int port) {
  if (wake_read_ < 0) return Failure{"no pipe to wake the listener"};
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return Failure{"not an IPv4 address: " + address};
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno_failure(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = errno;
    ::close(s);
    return errno_failure(err);
  }
  socket_ = s;
  port_ = ntohs(sa.sin_port);
  return {};
}

std::optional<Datagram> UdpListener::receive() {
  // One read of the largest datagram there is, so a long one is not split into two requests.
  static thread_local char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd(socket_), POLLIN, 0}, {fd(wake_read_), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd(socket_), buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
      return std::nullopt;
    }
    return Datagram{std::string(buf, static_cast<std::size_t>(n)),
                    UdpPeer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
  }
}

void UdpListener::wake() {
  if (wake_write_ < 0) return;
  const char b = 1;
  (void)!::write(fd(wake_write_), &b, 1);
}

Status UdpListener::send_to(const UdpPeer& to, std::string_view bytes) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.address);
  sa.sin_port = htons(to.port);
  if (::sendto(fd(socket_), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return errno_failure(errno);
  return {};
}

bool UdpListener::is_own_address(std::uint32_t address) {
  // The interfaces' addresses, not a trial bind: with net.ipv4.ip_nonlocal_bind set, a bind to any
  // address succeeds and every sender would count as this PC. Read again at most every 2 s, so a
  // flood of datagrams from elsewhere costs no system call each; per thread, since each receiving
  // thread sees the interfaces of its own network namespace.
  thread_local std::vector<std::uint32_t> own;
  thread_local std::chrono::steady_clock::time_point read_at{};
  const auto now = std::chrono::steady_clock::now();
  if (read_at == std::chrono::steady_clock::time_point{} || now - read_at > std::chrono::seconds(2)) {
    read_at = now;
    own.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        own.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
      }
      ::freeifaddrs(list);
    }
  }
  return std::find(own.begin(), own.end(), address) != own.end();
}

}  // namespace keyspark
