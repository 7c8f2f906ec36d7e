// Test stand-in for Log4OM's remote control: a UDP socket on loopback answered by its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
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
    ::close(fd_);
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
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::string buf(65535, '\0');
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::unique_lock<std::mutex> g(mu_);
        requests_.push_back(buf);
        cv_.wait(g, [this] { return gate_open_; });
      }
      for (const std::string& reply : script_(buf))
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace keyspark::testing
