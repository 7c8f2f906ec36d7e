// An IPv4 UDP socket for one request and its replies, closed when it goes out of scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyspark {

/// One datagram received, the receive time-out, or a system error.
struct Received {
  enum class Kind { datagram, timed_out, failed };
  Kind kind = Kind::failed;
  std::string data;  // the datagram, or the error text
};

/// An unbound IPv4 UDP socket: the system picks the local port at the first send.
class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  /// Creates the socket; each later receive waits at most `receive_timeout` seconds.
  std::optional<std::string> open(double receive_timeout);
  /// Resolves `host` (a name or an IPv4 address) and sends one datagram to it.
  std::optional<std::string> send_to(const std::string& host, int port, std::string_view data);
  /// Receives one datagram of up to 65535 bytes.
  Received receive();

 private:
  std::intptr_t handle_ = -1;
};

/// A new random (version 4) UUID in its 36-character text form, upper case.
std::string new_message_id();

}  // namespace keyspark
