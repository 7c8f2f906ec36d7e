// Keyspark standing in for a WinKeyer, with the real operating core, its real threads and clocks
// and a real pty: a logger of this program's own opens the link, speaks the chip's protocol, and a
// port double notes on the steady clock when the key line switches. At 125 LPM (25 WPM), no PTT:
//
//   host character written        -> key down on the port
//   host clear (0A) written while an element is keyed -> key up on the port
//   key up of a character's last element -> its echo readable by the host (its poll() returns)
//
// The GUI thread here is the main thread: it waits for the core's wake-up as the window's waker
// does, polls the core then, and every 100 ms besides, as the window does. Each sample starts from
// an idle keyer, at a random moment.
//
//   winkeyer_emulation [--samples N] [--smoke]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/operating_core.h"
#include "inputs/winkeyer_emulation.h"
#include "morse/alphabet.h"

using namespace keyspark;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void report(const char* what, const std::vector<double>& ms, double goal_p99) {
  const double p99 = percentile(ms, 99);
  std::printf("%-44s n=%zu p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= %.0f ms: %s)\n", what, ms.size(),
              percentile(ms, 50), p99, percentile(ms, 100), goal_p99, p99 <= goal_p99 ? "met" : "MISSED");
}

/// The keying port: notes every change of the key line (RTS) with the time it happened.
class KeyPort : public SerialPort {
 public:
  struct Change {
    double t;
    bool level;
  };
  void set_rts(bool level) override {
    const double t = now_s();
    std::lock_guard<std::mutex> g(mu_);
    // The release paths put an up key up again: only a change of level counts.
    if (level == level_) return;
    level_ = level;
    changes_.push_back({t, level});
  }
  void set_dtr(bool) override {}
  void close() noexcept override {}
  std::vector<Change> changes_since(double t) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Change> out;
    for (const Change& c : changes_)
      if (c.t >= t) out.push_back(c);
    return out;
  }
  bool down() const {
    std::lock_guard<std::mutex> g(mu_);
    return level_;
  }

 private:
  mutable std::mutex mu_;
  bool level_ = false;
  std::vector<Change> changes_;
};

/// The logger's end of the line, opened as hosts open a WinKeyer (raw, 1200 8N2). A thread of its
/// own waits in poll() and notes when each byte became readable.
class Host {
 public:
  struct Got {
    double t;
    std::uint8_t b;
  };
  explicit Host(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CSTOPB;
    ::cfsetspeed(&tio, B1200);
    ::tcsetattr(fd_, TCSANOW, &tio);
    thread_ = std::thread([this] { run(); });
  }
  ~Host() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  /// Writes `bytes`; the time just before the write.
  double send(const std::vector<std::uint8_t>& bytes) {
    const double t = now_s();
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::perror("host write");
      std::exit(1);
    }
    return t;
  }
  std::vector<Got> since(double t) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Got> out;
    for (const Got& x : got_)
      if (x.t >= t) out.push_back(x);
    return out;
  }
  /// The first byte read from `since` on for which `match` holds; none after `timeout` seconds.
  std::optional<Got> wait_for(double since, const std::function<bool(std::uint8_t)>& match, double timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Got> found;
    cv_.wait_for(lk, std::chrono::duration<double>(timeout), [&] {
      for (const Got& g : got_) {
        if (g.t >= since && match(g.b)) {
          found = g;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      const double t = now_s();
      if (r <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (ssize_t i = 0; i < n; ++i) got_.push_back({t, buf[i]});
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

/// The GUI thread's timers on the steady clock; run by the loop below, on that thread only.
class LoopScheduler : public Scheduler {
 public:
  Id after(int ms, std::function<void()> fn) override {
    const Id id = next_++;
    due_.emplace(std::pair{now() + std::max(ms, 0) / 1000.0, id}, std::move(fn));
    return id;
  }
  void cancel(Id& id) override {
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->first.second == id) {
        due_.erase(it);
        break;
      }
    }
    id = 0;
  }
  bool pending(Id id) const override {
    for (const auto& [key, fn] : due_)
      if (key.second == id) return true;
    return false;
  }
  double now() const override { return now_s(); }
  /// When the next call falls due; far away when none is waiting.
  double next_due() const { return due_.empty() ? now() + 3600.0 : due_.begin()->first.first; }
  void run_due() {
    while (!due_.empty() && due_.begin()->first.first <= now()) {
      auto node = due_.extract(due_.begin());
      node.mapped()();
    }
  }

 private:
  Id next_ = 1;
  std::map<std::pair<double, Id>, std::function<void()>> due_;
};

struct QuietView : CoreView {
  void char_started() override {}
  void char_sent() override {}
  void chars_back() override {}
  void status_changed() override {}
  void toast(std::string_view t, bool) override { std::fprintf(stderr, "toast: %.*s\n", int(t.size()), t.data()); }
  void logged(std::string_view, std::optional<bool>, const std::optional<std::string>&) override {}
  void device_speed_wpm(int) override {}
};

/// The core's wake-up as the window's waker takes it: a flag and a signal to the GUI thread. It
/// notes when each wake-up came and when each poll began, to show where the time of a path goes.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool done = false;
  std::vector<double> wakes, polls;  // guarded by mu
  void wake() {
    const double t = now_s();
    {
      std::lock_guard<std::mutex> g(mu);
      woken = true;
      wakes.push_back(t);
    }
    cv.notify_one();
  }
  /// The first wake-up or poll from `t` on.
  std::optional<double> first_wake(double t) { return first(wakes, t); }
  std::optional<double> first_poll(double t) { return first(polls, t); }

 private:
  std::optional<double> first(const std::vector<double>& v, double t) {
    std::lock_guard<std::mutex> g(mu);
    const auto it = std::lower_bound(v.begin(), v.end(), t);
    if (it == v.end()) return std::nullopt;
    return *it;
  }
};

/// A path in three stages: until the wake-up, until the GUI thread's poll began, until the end.
struct Stages {
  std::vector<double> to_wake, to_poll, to_end;
  /// Notes one sample's stages from `start` to `end`; a sample whose poll came before its wake-up
  /// (the periodic one took it) shows no stages.
  void note(Waker& w, double start, double end) {
    const std::optional<double> wake = w.first_wake(start);
    if (!wake || *wake > end) return;
    const std::optional<double> poll = w.first_poll(*wake);
    if (!poll || *poll > end) return;
    to_wake.push_back((*wake - start) * 1e3);
    to_poll.push_back((*poll - *wake) * 1e3);
    to_end.push_back((end - *poll) * 1e3);
  }
  void print(const char* start, const char* wake, const char* end) const {
    std::printf("  %zu of them by stage, p50 / p99 ms: %s -> wake-up (%s) %.3f / %.3f; wake-up -> GUI poll %.3f / "
                "%.3f; poll -> %s %.3f / %.3f\n",
                to_wake.size(), start, wake, percentile(to_wake, 50), percentile(to_wake, 99), percentile(to_poll, 50),
                percentile(to_poll, 99), end, percentile(to_end, 50), percentile(to_end, 99));
  }
};

constexpr int LPM = 125;  // 25 WPM: a dot of 48 ms
constexpr std::uint8_t IDLE = 0xC0;
bool is_echo(std::uint8_t b) { return b < 0x80; }  // status bytes and the pot's are 0x80 and up

struct Figures {
  std::vector<double> char_to_down, clear_to_up, up_to_echo;
  Stages down_stages, echo_stages;
  int wrong_elements = 0;   // characters keyed with another count of elements than their own
  int keyed_after_clear = 0;  // elements that went down after a clear was written
  std::string failure;
};

/// The logger's side: opens the chip and takes the samples, from its own thread.
void measure(const fs::path& link, OperatingCore& core, KeyPort& key, Waker& waker, int samples, Figures& f) {
  auto fail = [&](const std::string& why) { f.failure = why; };
  auto wait = [](const std::function<bool()>& ready, double timeout) {
    const double end = now_s() + timeout;
    while (!ready()) {
      if (now_s() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  };
  // The keyer and the queue are read as netkeyer reads them: their state is kept for any thread.
  Keyer& keyer = core.keyer();
  TransmitQueue& queue = core.queue();
  auto idle = [&] { return queue.pending() == 0 && !keyer.busy() && !key.down(); };
  if (!wait([&] { return keyer.ready() && fs::is_symlink(link); }, 10)) return fail("the port or the link never came");
  Host host(link.string());
  if (!host.ok()) return fail("the host could not open " + link.string());
  const double opened = host.send({0x00, 0x02});  // host open
  if (!host.wait_for(opened, [](std::uint8_t b) { return b == WinkeyerEmulation::REVISION; }, 5))
    return fail("host open was not answered");
  host.send({0x0E, 0x04});  // mode: serial echo on
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::mt19937 rng(2027);
  std::uniform_int_distribution<int> spacing_us(20000, 80000);
  // Letters of one to three elements: how long the character is changes none of the three paths.
  const std::string letters = "ETIANMSURWDKGO";
  for (int i = -5; i < samples; ++i) {
    if (!wait(idle, 5)) return fail("the keyer did not go idle");
    std::this_thread::sleep_for(std::chrono::microseconds(spacing_us(rng)));
    const char c = letters[static_cast<std::size_t>(i + 5) % letters.size()];
    const double t0 = host.send({static_cast<std::uint8_t>(c)});
    const std::optional<Host::Got> echo = host.wait_for(t0, is_echo, 5);
    if (!echo) return fail(std::string("no echo of ") + c);
    if (echo->b != static_cast<std::uint8_t>(c)) {
      std::string seen;
      for (const Host::Got& g : host.since(t0 - 1.0)) {
        char b[48];
        std::snprintf(b, sizeof b, " %02X@%+.1fms", g.b, (g.t - t0) * 1e3);
        seen += b;
      }
      return fail("sample " + std::to_string(i) + ": the echo of " + c + " was another byte; read since:" + seen);
    }
    std::optional<double> down, last_up;
    int downs = 0;
    for (const KeyPort::Change& ch : key.changes_since(t0)) {
      if (ch.t > echo->t) break;
      if (ch.level) {
        ++downs;
        if (!down) down = ch.t;
      } else {
        last_up = ch.t;
      }
    }
    if (!down || !last_up) return fail(std::string(1, c) + " was echoed without being keyed");
    const auto pattern = morse_pattern(static_cast<char32_t>(c));
    if (!pattern || static_cast<std::size_t>(downs) != pattern->size()) ++f.wrong_elements;
    if (i < 0) continue;  // the paths warm up
    f.char_to_down.push_back((*down - t0) * 1e3);
    f.up_to_echo.push_back((echo->t - *last_up) * 1e3);
    f.down_stages.note(waker, t0, *down);
    f.echo_stages.note(waker, *last_up, echo->t);
  }

  std::uniform_int_distribution<int> nth(1, 4);
  std::uniform_int_distribution<int> into_us(1000, 30000);  // within a 48 ms dot
  for (int i = 0; i < samples; ++i) {
    if (!wait(idle, 5)) return fail("the keyer did not go idle after a clear");
    std::this_thread::sleep_for(std::chrono::microseconds(spacing_us(rng)));
    const double start = host.send({'P', 'A', 'R', 'I', 'S'});
    const int n = nth(rng);
    std::optional<double> t0;
    for (int tries = 0; tries < 20 && !t0; ++tries) {
      // The n-th element's key-down, then a moment into it.
      if (!wait([&] {
            int d = 0;
            for (const KeyPort::Change& ch : key.changes_since(start)) d += ch.level ? 1 : 0;
            return d >= n + tries;
          }, 5))
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(into_us(rng)));
      if (key.down()) t0 = host.send({0x0A});
    }
    if (!t0) return fail("no element was keyed to clear");
    if (!wait([&] { return !key.down(); }, 2)) return fail("the clear left the key down");
    std::optional<double> up;
    for (const KeyPort::Change& ch : key.changes_since(*t0)) {
      if (!ch.level && !up) up = ch.t;
    }
    if (!up) return fail("no key up after the clear");
    f.clear_to_up.push_back((*up - *t0) * 1e3);
    if (!wait(idle, 5)) return fail("the text stayed after the clear");
    // Long enough for anything keyed after the clear to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (const KeyPort::Change& ch : key.changes_since(*t0)) f.keyed_after_clear += ch.level ? 1 : 0;
    if (!host.wait_for(*t0, [](std::uint8_t b) { return b == IDLE; }, 2)) return fail("the host never heard idle");
  }
}

int run(int samples) {
  char tmpl[] = "/tmp/keyspark-wkemu-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{dir};
  const fs::path link = dir / "winkeyer";

  SettingsRecord s;
  s.set(setting::PORT, std::string("/dev/ttyBENCH0"));
  s.set(setting::LINE, std::string("RTS"));
  s.set(setting::LPM, LPM);
  s.set(setting::PTT_LEAD_MS, 0);
  s.set(setting::PTT_TAIL_MS, 0);
  s.set(setting::WINKEYER_EMULATION, true);
  s.set(setting::WINKEYER_EMULATION_DEVICE, link.string());

  // Before the core: the line's thread and the event queue may still wake it as the core goes.
  Waker waker;
  auto key = std::make_shared<KeyPort>();
  CoreOptions o;
  o.open_port = [key](const std::string&, bool, bool) -> PortOpenResult { return std::shared_ptr<SerialPort>(key); };
  o.wake = [&waker] { waker.wake(); };
  LoopScheduler sched;
  QuietView view;
  Figures f;
  {
    OperatingCore core(sched, (dir / "Keyspark.json").string(), std::move(s), o);
    core.set_view(&view);
    core.start();
    std::thread logger([&] {
      measure(link, core, *key, waker, samples, f);
      {
        std::lock_guard<std::mutex> g(waker.mu);
        waker.done = true;
      }
      waker.cv.notify_one();
    });
    // The GUI thread.
    double tick = now_s() + 0.1;
    for (;;) {
      bool woken = false;
      {
        std::unique_lock<std::mutex> lk(waker.mu);
        const double until = std::min(tick, sched.next_due());
        waker.cv.wait_until(lk, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(until))),
                            [&] { return waker.woken || waker.done; });
        if (waker.done) break;
        woken = std::exchange(waker.woken, false);
      }
      sched.run_due();
      const double now = now_s();
      const bool periodic = now >= tick;
      if (periodic) tick = now + 0.1;
      if (woken || periodic) {
        {
          std::lock_guard<std::mutex> g(waker.mu);
          waker.polls.push_back(now);
        }
        core.poll();
      }
    }
    logger.join();
  }
  if (!f.failure.empty()) {
    std::fprintf(stderr, "winkeyer_emulation: %s\n", f.failure.c_str());
    return 1;
  }
  std::printf("WinKeyer emulation on a pty, %d LPM (%d WPM), no PTT, %d samples each\n", LPM, LPM / 5, samples);
  report("host character written -> key down:", f.char_to_down, 3);
  f.down_stages.print("written", "the line's thread read it", "key down");
  report("host clear (0A) while keyed -> key up:", f.clear_to_up, 1);
  report("last key up of a character -> echo readable:", f.up_to_echo, 2);
  f.echo_stages.print("key up", "the keyer's Sent", "readable");
  std::printf("characters keyed with a wrong count of elements: %d; elements keyed after a clear: %d\n",
              f.wrong_elements, f.keyed_after_clear);
  std::printf("RESULT down_p50_ms=%.3f down_p99_ms=%.3f clear_p50_ms=%.3f clear_p99_ms=%.3f echo_p50_ms=%.3f "
              "echo_p99_ms=%.3f\n",
              percentile(f.char_to_down, 50), percentile(f.char_to_down, 99), percentile(f.clear_to_up, 50),
              percentile(f.clear_to_up, 99), percentile(f.up_to_echo, 50), percentile(f.up_to_echo, 99));
  return f.wrong_elements == 0 && f.keyed_after_clear == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      samples = 5;
    } else if (a == "--samples" && i + 1 < argc) {
      samples = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--samples N] [--smoke]\n", argv[0]);
      return 2;
    }
  }
  return run(samples);
}
