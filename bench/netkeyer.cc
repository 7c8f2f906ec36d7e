// Network keying through the real main window on a private Xvfb: from a cwdaemon datagram sent on
// loopback until its character is in the keyer's buffer, and until the key goes down on a port
// double (no PTT, no lead); from an abort (ESC 4) until the key is up for good, and whether any
// element started after the abort was sent.
//
//   netkeyer [--smoke] [--requests N] [--aborts N]
//
// A second thread sends one character per request, waits until it has been keyed and the keyer
// is idle again, lets up to 20 ms pass, and times both steps; the main thread runs the Tk event
// loop as the program does. Then it sends a text, and an abort at a random moment of its keying,
// many times over. Then a local sender floods the port with 10 000 datagrams a second while the
// window's answer to a queued event is timed.
#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "net/udp_listener.h"
#include "settings/settings_store.h"
#include "net/udp_socket.h"
#include "ui/keyspark_app.h"
#include "ui/private_display.h"
#include "ui/tk.h"

using namespace keyspark;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// A port that remembers when the key last went down, and every change of the key line.
class KeyDownPort : public SerialPort {
 public:
  struct Change {
    double t;
    bool level;
  };
  void set_rts(bool level) override {
    const double t = now_s();
    if (level) down_at_ = t;
    std::lock_guard<std::mutex> g(mu_);
    changes_.push_back({t, level});
  }
  void set_dtr(bool) override {}
  void close() noexcept override {}
  double down_at() const { return down_at_.load(); }
  /// The changes from `t` on.
  std::vector<Change> changes_since(double t) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Change> out;
    for (const Change& c : changes_)
      if (c.t >= t) out.push_back(c);
    return out;
  }
  bool down() const {
    std::lock_guard<std::mutex> g(mu_);
    return !changes_.empty() && changes_.back().level;
  }

 private:
  std::atomic<double> down_at_{0.0};
  mutable std::mutex mu_;
  std::vector<Change> changes_;
};

/// An event the measuring thread queues for the main thread, which notes when it ran. The header
/// must come first: Tcl frees the whole block through it.
struct PingEvent {
  Tcl_Event header;
  std::atomic<double>* handled;
};

int on_ping(Tcl_Event* ev, int /*flags*/) {
  reinterpret_cast<PingEvent*>(ev)->handled->store(now_s());
  return 1;
}

/// How long the main thread takes to get round to an event queued now; none after two seconds.
std::optional<double> ping_ms(Tcl_ThreadId main) {
  std::atomic<double> handled{0.0};
  auto* e = reinterpret_cast<PingEvent*>(Tcl_Alloc(sizeof(PingEvent)));
  e->header.proc = on_ping;
  e->header.nextPtr = nullptr;
  e->handled = &handled;
  const double t0 = now_s();
  Tcl_ThreadQueueEvent(main, &e->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(main);
  while (handled.load() == 0.0) {
    if (now_s() - t0 > 2.0) return std::nullopt;  // the event stays queued; `handled` must outlive it
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return (handled.load() - t0) * 1e3;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

int run(int requests, int aborts, double flood_s) {
  PrivateDisplay xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("keyspark-netkeyer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{dir};

  int port = 0;
  {
    UdpListener probe;
    if (!probe.open("127.0.0.1", 0).ok()) throw std::runtime_error("no free UDP port");
    port = probe.port();
  }
  SettingsRecord s;
  s.set(setting::PORT, "/dev/ttyBENCH0");
  s.set(setting::LPM, 400);
  s.set(setting::PTT_LEAD_MS, 0);
  s.set(setting::PTT_TAIL_MS, 0);
  s.set(setting::CWDAEMON_ENABLED, true);
  s.set(setting::CWDAEMON_PORT, port);
  const std::string cfg = (dir / "Keyspark.json").string();
  if (const Status st = save_settings(cfg, s); !st.ok()) throw std::runtime_error(st.error());

  auto created = tk::Interp::create("keyspark-bench");
  if (!created.ok()) throw std::runtime_error("Tk: " + created.error());
  std::unique_ptr<tk::Interp> root = std::move(created).value();
  AppOptions options;
  options.cfg_path = cfg;
  auto key = std::make_shared<KeyDownPort>();
  options.open_port = [key](const std::string&, bool, bool) -> Result<std::shared_ptr<SerialPort>> {
    return std::shared_ptr<SerialPort>(key);
  };
  options.list_ports = [] { return std::vector<PortInfo>{}; };
  auto app = std::make_unique<KeysparkApp>(*root, options);
  if (app->net_keyer().port() != port) throw std::runtime_error("network keying is not listening");
  Keyer& keyer = app->core().keyer();

  std::atomic<bool> done{false};
  const Tcl_ThreadId main = Tcl_GetCurrentThread();
  std::vector<double> to_buffer_ms, to_key_ms, flood_ping_ms;
  // Aborts that met the key down: until it went up for good. Elements that started after an abort
  // was sent: how long each was keyed before it was cut.
  std::vector<double> abort_up_ms, runt_us, runt_start_us;
  int aborts_in_gap = 0, aborts_done = 0;
  int flood_stuck = 0;
  std::size_t flood_sent = 0;
  std::string failure;
  std::thread logger([&] {
    UdpSocket sock;
    if (!sock.open(0.01).ok()) {
      failure = "no socket";
      done = true;
      return;
    }
    auto wait = [](auto ready, double timeout) {
      const double end = now_s() + timeout;
      while (!ready()) {
        if (now_s() > end) return false;
        std::this_thread::yield();
      }
      return true;
    };
    // The ports open on their worker; then a few requests warm the paths up.
    if (!wait([&] { return keyer.ready(); }, 5.0)) {
      failure = "the port did not open";
      done = true;
      return;
    }
    std::mt19937 rng(6789);
    std::uniform_int_distribution<int> gap(0, 20000);
    for (int i = -5; i < requests; ++i) {
      if (!wait([&] { return keyer.pending() == 0 && !keyer.busy(); }, 5.0)) break;
      // A logger's requests come when the operator acts, not in step with the window: each one
      // at a random moment of the next 20 ms, so that some meet the window busy with the last.
      std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
      const double key_before = key->down_at();
      const double t0 = now_s();
      if (!sock.send_to("127.0.0.1", port, "E").ok()) break;
      // Taken at once by an idle keyer: the buffer held it once the keyer is busy or has it pending.
      if (!wait([&] { return keyer.pending() != 0 || keyer.busy(); }, 5.0)) break;
      const double t_buf = now_s();
      if (!wait([&] { return key->down_at() != key_before; }, 5.0)) break;
      const double t_key = key->down_at();
      if (i >= 0) {
        to_buffer_ms.push_back((t_buf - t0) * 1e3);
        to_key_ms.push_back((t_key - t0) * 1e3);
      }
    }
    // Aborts: a text of dots and dashes is keyed, and at a random moment of it an abort goes.
    std::uniform_int_distribution<int> into(2000, 150000);
    for (int i = 0; i < aborts; ++i) {
      if (!wait([&] { return keyer.pending() == 0 && !keyer.busy(); }, 5.0)) break;
      const double key_before = key->down_at();
      if (!sock.send_to("127.0.0.1", port, "PARIS PARIS PARIS").ok()) break;
      if (!wait([&] { return key->down_at() != key_before; }, 5.0)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(into(rng)));
      const bool was_down = key->down();
      const double t0 = now_s();
      if (!sock.send_to("127.0.0.1", port, "\x1b" "4").ok()) break;
      if (!wait([&] { return keyer.pending() == 0 && !keyer.busy() && !key->down(); }, 5.0)) break;
      // Long enough for the window to have carried out the abort, and for any element after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++aborts_done;
      // Only a change of level counts: the release paths put an up key up again.
      const std::vector<KeyDownPort::Change> after = key->changes_since(t0);
      double last_up = t0, down_at = -1.0;
      bool down = was_down;
      for (const KeyDownPort::Change& c : after) {
        if (c.level == down) continue;
        down = c.level;
        if (c.level) {
          down_at = c.t;
        } else {
          if (down_at >= 0) {
            runt_us.push_back((c.t - down_at) * 1e6);
            runt_start_us.push_back((down_at - t0) * 1e6);
          }
          down_at = -1.0;
          last_up = c.t;
        }
      }
      if (was_down) {
        abort_up_ms.push_back((last_up - t0) * 1e3);
      } else {
        ++aborts_in_gap;
      }
    }
    // A flood: 10 000 datagrams a second from a local sender for `flood_s` seconds, while the
    // main thread's answer to a queued event is timed every 10 ms.
    std::atomic<bool> flooding{true};
    std::size_t sent = 0;
    std::thread flood([&] {
      UdpSocket f;
      if (!f.open(0.01).ok()) return;
      const double start = now_s();
      while (now_s() - start < flood_s) {
        const double due = start + static_cast<double>(sent) / 10000.0;
        while (now_s() < due) std::this_thread::yield();
        (void)f.send_to("127.0.0.1", port, sent % 50 == 49 ? "\x1b" "4" : "CQ TEST ");
        ++sent;
      }
      flooding = false;
    });
    while (flooding) {
      if (const std::optional<double> ms = ping_ms(main)) {
        flood_ping_ms.push_back(*ms);
      } else {
        ++flood_stuck;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    flood.join();
    flood_sent = sent;
    done = true;
    Tcl_ThreadAlert(main);
  });
  while (!done) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  logger.join();
  app.reset();
  if (!failure.empty()) throw std::runtime_error(failure);

  std::printf("requests: %zu (one character each, 400 LPM, no PTT)\n", to_buffer_ms.size());
  std::printf("datagram -> keyer buffer: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(to_buffer_ms, 50),
              percentile(to_buffer_ms, 99), percentile(to_buffer_ms, 100));
  std::printf("datagram -> key down:     p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(to_key_ms, 50),
              percentile(to_key_ms, 99), percentile(to_key_ms, 100));
  std::printf("aborts: %d (%d met the key down, %d a gap); abort -> key up for good: p50 %.3f ms, p99 %.3f ms, "
              "max %.3f ms\n",
              aborts_done, aborts_done - aborts_in_gap, aborts_in_gap, percentile(abort_up_ms, 50),
              percentile(abort_up_ms, 99), percentile(abort_up_ms, 100));
  std::printf("elements started after the abort was sent: %zu, keyed for p50 %.0f us, max %.0f us; started p50 %.0f us, "
              "max %.0f us after it was sent\n",
              runt_us.size(), percentile(runt_us, 50), percentile(runt_us, 100), percentile(runt_start_us, 50),
              percentile(runt_start_us, 100));
  std::printf("flood: %zu datagrams in %.1f s (every 50th an abort); the window answered a queued event in "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu times), %d times not within 2 s\n",
              flood_sent, flood_s, percentile(flood_ping_ms, 50), percentile(flood_ping_ms, 99),
              percentile(flood_ping_ms, 100), flood_ping_ms.size(), flood_stuck);
  std::printf("RESULT requests=%zu buffer_p50_ms=%.3f buffer_p99_ms=%.3f key_p50_ms=%.3f key_p99_ms=%.3f "
              "abort_up_p50_ms=%.3f abort_up_p99_ms=%.3f runts=%zu\n",
              to_buffer_ms.size(), percentile(to_buffer_ms, 50), percentile(to_buffer_ms, 99),
              percentile(to_key_ms, 50), percentile(to_key_ms, 99), percentile(abort_up_ms, 50),
              percentile(abort_up_ms, 99), runt_us.size());
  return to_buffer_ms.size() == static_cast<std::size_t>(requests) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 1000;
  int aborts = 300;
  double flood_s = 3.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      requests = 20;
      aborts = 5;
      flood_s = 0.3;
    } else if (a == "--requests" && i + 1 < argc) {
      requests = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--aborts" && i + 1 < argc) {
      aborts = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--requests N] [--aborts N]\n", argv[0]);
      return 2;
    }
  }
  try {
    return run(requests, aborts, flood_s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netkeyer: %s\n", e.what());
    return 1;
  }
}
