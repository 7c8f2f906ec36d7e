// The device outputs' latencies, each through its real output class and its real I/O thread:
//
//   WinKeyer, on a pseudo-terminal whose other end this program plays the chip on:
//     text appended to the queue      -> its byte read from the pty
//     echo written to the pty         -> its ev::Sent taken from the event queue (what the editor colours)
//     Hold                            -> the clear-buffer command (0A) read from the pty
//   Hamlib, NET rigctl to the dummy rig (rigctld -m 1) through a relay of this program's that notes when
//   each request passes:
//     text appended to the queue      -> the send_morse request on the wire
//
//   outputs [--rounds N] [--smoke]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "keying/devices/winkeyer/winkeyer_output.h"
#include "keying/devices/winkeyer/winkeyer_protocol.h"
#include "keying/transmit_queue.h"
#ifdef KEYSPARK_BENCH_HAMLIB
#include "keying/devices/hamlib/hamlib_output.h"
#endif

using namespace keyspark;

extern char** environ;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s n=%zu p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), percentile(ms, 50),
              percentile(ms, 99), percentile(ms, 100));
}

/// The chip's side of a pty: answers the open handshake and notes when each byte arrives.
class PtyChip {
 public:
  PtyChip() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      std::perror("pty");
      std::exit(1);
    }
    device_ = ptsname(master_);
    // Held open so the master never reads a hang-up between the host's opens.
    slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY);
    thread_ = std::thread([this] { run(); });
  }
  ~PtyChip() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }
  const std::string& device() const { return device_; }

  /// Waits for the text character or the command `code` read after `since`; the time its last byte
  /// arrived, or none after `timeout` seconds.
  std::optional<double> wait_item(winkeyer::HostItem::Kind kind, std::uint8_t code, double since, double timeout) {
    const double end = now_s() + timeout;
    while (now_s() < end) {
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& [t, item] : seen_) {
          if (t >= since && item.kind == kind && item.code == code) return t;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return std::nullopt;
  }
  void forget() {
    std::lock_guard<std::mutex> g(mu_);
    seen_.clear();
  }
  /// Writes the chip's echo of `c`; the time it was written.
  double echo(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    const double t = now_s();
    (void)!::write(master_, &b, 1);
    return t;
  }
  bool open() const { return open_.load(); }

 private:
  void run() {
    winkeyer::HostParser parser;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      const double t = now_s();
      for (ssize_t i = 0; i < n; ++i) {
        const std::optional<winkeyer::HostItem> item = parser.push(buf[i]);
        if (!item) continue;
        {
          std::lock_guard<std::mutex> g(mu_);
          seen_.emplace_back(t, *item);
        }
        if (item->kind != winkeyer::HostItem::Kind::Command || !item->admin) continue;
        // Echo test answers its byte, host open the revision of a WK3.
        if (*item->admin == 0x04 && !item->args.empty()) {
          (void)!::write(master_, &item->args.back(), 1);
        } else if (*item->admin == 0x02) {
          const std::uint8_t rev = 31;
          (void)!::write(master_, &rev, 1);
          open_ = true;
        }
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string device_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::vector<std::pair<double, winkeyer::HostItem>> seen_;
};

/// Waits for an event of kind `kind` in `events`; its time, or none after `timeout` seconds.
template <class Kind>
std::optional<double> wait_event(EventQueue& events, double timeout) {
  const double end = now_s() + timeout;
  while (now_s() < end) {
    std::optional<Event> e = events.get(0.05);
    if (e && std::holds_alternative<Kind>(*e)) return now_s();
  }
  return std::nullopt;
}

void drain(EventQueue& events) {
  while (events.get_nowait()) {
  }
}

int bench_winkeyer(int rounds) {
  PtyChip chip;
  EventQueue events;
  auto queue = std::make_shared<TransmitQueue>();
  WinKeyerOutput out(events, queue, WinKeyerSetup{chip.device(), false, true});
  queue->set_consumer(&out);
  out.start();
  for (int i = 0; i < 400 && !out.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!out.ready()) {
    std::fprintf(stderr, "winkeyer: the output did not open the pty chip\n");
    return 1;
  }
  std::vector<double> to_byte, echo_to_sent, hold_to_clear;
  for (int r = 0; r < rounds; ++r) {
    drain(events);
    chip.forget();
    // One letter a round: it is written at once, and its echo confirms it.
    const char c = static_cast<char>('A' + r % 26);
    const double t0 = now_s();
    queue->append(std::u32string(1, static_cast<char32_t>(c)));
    const std::optional<double> t1 = chip.wait_item(winkeyer::HostItem::Kind::Text, static_cast<std::uint8_t>(c), t0, 2.0);
    if (!t1) {
      std::fprintf(stderr, "winkeyer: round %d: the letter never reached the chip\n", r);
      return 1;
    }
    to_byte.push_back((*t1 - t0) * 1000.0);
    drain(events);
    const double t2 = chip.echo(c);
    // The Start of the letter may come first; the Sent is what colours it.
    const std::optional<double> t3 = wait_event<ev::Sent>(events, 2.0);
    if (!t3) {
      std::fprintf(stderr, "winkeyer: round %d: no Sent for the echo\n", r);
      return 1;
    }
    echo_to_sent.push_back((*t3 - t2) * 1000.0);
    // Hold while a letter is in the chip, not yet echoed.
    queue->append(U"E");
    if (!chip.wait_item(winkeyer::HostItem::Kind::Text, 'E', t3.value(), 2.0)) return 1;
    const double t4 = now_s();
    out.hold();
    const std::optional<double> t5 = chip.wait_item(winkeyer::HostItem::Kind::Command, 0x0A, t4, 2.0);
    if (!t5) {
      std::fprintf(stderr, "winkeyer: round %d: Hold wrote no 0A\n", r);
      return 1;
    }
    hold_to_clear.push_back((*t5 - t4) * 1000.0);
    queue->clear();
    out.clear();
    out.resume();
    // After a hold the output waits a moment for echoes still under way; the next round starts after.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  out.stop();
  out.join(2.0);
  report("winkeyer text -> first byte:", to_byte);
  report("winkeyer echo -> Sent event:", echo_to_sent);
  report("winkeyer Hold -> 0A written:", hold_to_clear);
  return 0;
}

#ifdef KEYSPARK_BENCH_HAMLIB
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

/// Passes one client's bytes to rigctld and back, noting when each send_morse request passes.
class Relay {
 public:
  Relay(int listen_port, int rig_port) : rig_port_(rig_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(listen_port));
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
      std::perror("relay");
      std::exit(1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::optional<double> wait_morse(double since, double timeout) {
    const double end = now_s() + timeout;
    while (now_s() < end) {
      {
        std::lock_guard<std::mutex> g(mu_);
        for (double t : morse_) {
          if (t >= since) return t;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::nullopt;
  }

 private:
  void run() {
    int client = -1, rig = -1;
    std::string line;
    while (!stop_) {
      std::vector<pollfd> p{{listen_, POLLIN, 0}};
      if (client >= 0) p.push_back({client, POLLIN, 0});
      if (rig >= 0) p.push_back({rig, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (client >= 0) ::close(client);
        if (rig >= 0) ::close(rig);
        client = ::accept(listen_, nullptr, nullptr);
        rig = connect_to(rig_port_);
        line.clear();
        continue;
      }
      char buf[4096];
      if (client >= 0 && p.size() > 1 && (p[1].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) {
          ::close(client);
          client = -1;
          continue;
        }
        const double t = now_s();
        // NET rigctl sends the morse as "b TEXT" or "\send_morse TEXT", one request a line.
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') {
            const bool morse = line.rfind("b ", 0) == 0 || line.rfind("\\send_morse", 0) == 0 ||
                               line.rfind("+b ", 0) == 0 || line.rfind("+\\send_morse", 0) == 0;
            if (morse) {
              std::lock_guard<std::mutex> g(mu_);
              morse_.push_back(t);
            }
            line.clear();
          } else {
            line += buf[i];
          }
        }
        if (rig >= 0) (void)!::write(rig, buf, static_cast<std::size_t>(n));
      }
      if (rig >= 0 && p.size() > 2 && (p[2].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = ::read(rig, buf, sizeof buf);
        if (n <= 0) {
          ::close(rig);
          rig = -1;
          continue;
        }
        if (client >= 0) (void)!::write(client, buf, static_cast<std::size_t>(n));
      }
    }
    if (client >= 0) ::close(client);
    if (rig >= 0) ::close(rig);
  }

  int listen_ = -1;
  int rig_port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> morse_;
};

int bench_hamlib(int rounds) {
  const int rig_port = free_port();
  const std::string port_arg = std::to_string(rig_port);
  const char* argv[] = {"rigctld", "-m", "1", "-P", "RIG", "-t", port_arg.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, "rigctld", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "hamlib: rigctld not found (package libhamlib-utils)\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 200; ++i) {
    const int s = connect_to(rig_port);
    if (s >= 0) {
      ::close(s);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keyspark sends Morse by CAT only to a radio in CW mode; the dummy starts in another.
  if (const int s = connect_to(rig_port); s >= 0) {
    const char mode[] = "M CW 0\n";
    (void)!::write(s, mode, sizeof mode - 1);
    char reply[64];
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) (void)!::read(s, reply, sizeof reply);
    ::close(s);
  }
  int status = 1;
  {
    const int relay_port = free_port();
    Relay relay(relay_port, rig_port);
    EventQueue events;
    auto queue = std::make_shared<TransmitQueue>();
    queue->set_speed(150, 0);  // 30 WPM
    queue->set_timing(0, 0, 0);
    HamlibOutput out(events, queue, HamlibSetup{2, "127.0.0.1:" + std::to_string(relay_port), 0, false});
    queue->set_consumer(&out);
    out.start();
    for (int i = 0; i < 500 && !out.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> to_rig;
    if (out.ready()) {
      status = 0;
      for (int r = 0; r < rounds; ++r) {
        const double t0 = now_s();
        queue->append(U"E ");
        const std::optional<double> t1 = relay.wait_morse(t0, 3.0);
        if (!t1) {
          std::fprintf(stderr, "hamlib: round %d: no send_morse reached the rig\n", r);
          status = 1;
          break;
        }
        // The first piece also sets the rig's keyer speed: shown apart.
        if (r == 0) {
          std::printf("hamlib first piece (with KEYSPD):   %.3f ms\n", (*t1 - t0) * 1000.0);
        } else {
          to_rig.push_back((*t1 - t0) * 1000.0);
        }
        // Let the estimate of the piece run out before the next round.
        while (out.busy() || queue->pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drain(events);
      }
    } else {
      std::fprintf(stderr, "hamlib: the output did not open NET rigctl\n");
    }
    out.stop();
    out.join(3.0);
    if (status == 0) report("hamlib text -> send_morse on wire:", to_rig);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return status;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int rounds = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--smoke") == 0) rounds = 5;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int rc = bench_winkeyer(rounds);
#ifdef KEYSPARK_BENCH_HAMLIB
  rc |= bench_hamlib(std::max(2, rounds / 10));
#endif
  return rc;
}
