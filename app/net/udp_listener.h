// A UDP socket bound to a local address and port, for requests from other programs and the
// replies to them. One thread receives; wake() lets it go from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace keyspark {

/// Where a datagram came from: an IPv4 address and port, in host order.
struct UdpPeer {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  bool loopback() const { return (address >> 24) == 127; }
  friend bool operator==(const UdpPeer&, const UdpPeer&) = default;
};

struct Datagram {
  std::string bytes;
  UdpPeer from;
};

class UdpListener {
 public:
  UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  ~UdpListener();

  /// Binds the IPv4 `address` ("127.0.0.1", "0.0.0.0") and `port`; the system's reason when it
  /// cannot (another program has the port, say).
  Status open(const std::string& address, int port);
  /// The port bound.
  int port() const { return port_; }
  /// Waits for the next datagram; none once wake() was called.
  std::optional<Datagram> receive();
  /// Makes receive() return none, now and from then on; any thread.
  void wake();
  /// Sends a datagram; from any thread, the socket allows it beside receive().
  Status send_to(const UdpPeer& to, std::string_view bytes);
  /// Whether `address` (host order) is one of this PC's own: a socket can be bound to it.
  static bool is_own_address(std::uint32_t address);

 private:
  std::intptr_t socket_ = -1;  // a descriptor here, a SOCKET on Windows
  std::intptr_t wake_read_ = -1, wake_write_ = -1;
  int port_ = 0;
};

}  // namespace keyspark
