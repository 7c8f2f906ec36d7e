// Test stand-in for Log4OM's remote control: a UDP socket on loopback answered by its own thread.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyspark::testing {

/// Answers every request datagram with the datagrams its script returns, sent back to the sender.
/// A closed gate holds the replies back until release().
class UdpResponder {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& request)>;

  explicit UdpResponder(Script script, bool gate_open = true) : script_(std::move(script)), gate_open_(gate_open) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::abort();
    s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // Woken every 20 ms to see whether it must stop.
    const DWORD timeout = 20;
    if (s_ == INVALID_SOCKET || ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;
  ~UdpResponder() {
    stop_ = true;
    release();
    thread_.join();
    ::closesocket(s_);
    WSACleanup();
  }

  int port() const { return port_; }

  void release() {
    std::lock_guard<std::mutex> g(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      std::string buf(65535, '\0');
      sockaddr_in from{};
      int len = sizeof from;
      const int n = ::recvfrom(s_, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from),
                               &len);
      if (n == SOCKET_ERROR) continue;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::unique_lock<std::mutex> g(mu_);
        requests_.push_back(buf);
        cv_.wait(g, [this] { return gate_open_; });
      }
      for (const std::string& reply : script_(buf))
        ::sendto(s_, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Script script_;
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace keyspark::testing
