// An IPv4 UDP socket for one request and its replies, closed when it goes out of scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace keyspark {

/// An unbound IPv4 UDP socket: the system picks the local port at the first send.
class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  /// Creates the socket; each later receive waits at most `receive_timeout` seconds.
  Status open(double receive_timeout);
  /// Resolves `host` (a name or an IPv4 address) and sends one datagram to it.
  Status send_to(const std::string& host, int port, std::string_view data);
  /// Receives one datagram of up to 65535 bytes; none when the time-out passed first.
  Result<std::optional<std::string>> receive();

 private:
  std::intptr_t handle_ = -1;  // a descriptor here, a SOCKET on Windows
};

/// A new random (version 4) UUID in its 36-character text form, upper case.
std::string new_message_id();

}  // namespace keyspark
