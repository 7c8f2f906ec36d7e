// Keys text with a real Keyer on the real clock into a recording port and compares every edge with
// an ideal timeline computed here from the timing rules.
//
//   keying_timing [--lpm N] [--farnsworth W] [--seconds S | --text-file F] [--load] [--ui] [--timeline FILE]
//
// Edge figures (p50_us … drift_us) measure each edge against the ideal timeline from the start.
// Interval figures measure each element and gap against its ideal length: what a listener or a
// decoder hears, and not hidden by one earlier stall. --load adds a busy thread per processor;
// --ui adds a normal-priority thread that edits the buffer under the keyer's lock every
// millisecond, the way the send-text editor does.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morse/alphabet.h"
#include "keying/keyer.h"
#include "base/text.h"
#include "morse/timing.h"

using namespace keyspark;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Edge {
  double t;
  bool ptt;  // else key
  bool on;
};

/// Records each switch with the time it happened; every call comes under the keyer's port lock.
class TimedPort : public SerialPort {
 public:
  TimedPort() { edges.reserve(1 << 20); }
  void set_rts(bool level) override { edges.push_back({now_s(), false, level}); }
  void set_dtr(bool level) override { edges.push_back({now_s(), true, level}); }
  void close() noexcept override {}
  std::vector<Edge> edges;
};

/// The ideal key timeline, PTT on at 0, from the element and gap rules.
std::vector<Edge> ideal_timeline(const std::u32string& text, double uc, double ug, double lead) {
  std::vector<Edge> out;
  enum { kNothing, kLetter, kSpace } prev = kNothing;
  bool run = false;
  int letters_in_run = 0;
  double after = 0;  // gap already counted after the previous letter
  double t = lead;
  for (char32_t ch : text) {
    if (ch == U' ' || ch == U'\n') {
      t += std::max(0.0, prev == kLetter ? 7 * ug - after : 7 * ug);
      prev = kSpace;
      after = 7 * ug;
      run = false;
    } else if (ch == U'<') {
      run = true;
      letters_in_run = 0;
    } else if (ch == U'>') {
      if (run && prev == kLetter && after < 3 * ug) {
        t += 3 * ug - after;
        after = 3 * ug;
      }
      run = false;
    } else if (auto p = morse_pattern(ch)) {
      for (std::size_t i = 0; i < p->size(); ++i) {
        if (i) t += uc;
        out.push_back({t, false, true});
        t += ((*p)[i] == '-' ? 3 : 1) * uc;
        out.push_back({t, false, false});
      }
      prev = kLetter;
      if (run && ++letters_in_run == 4) run = false;
      after = run ? uc : 3 * ug;
      t += after;
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: keying_timing [--lpm N] [--farnsworth W] [--seconds S | --text-file F] [--load] [--ui] "
               "[--timeline FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int lpm = LPM_DEFAULT, farns = 0;
  double seconds = 10;
  std::string text_file, timeline_file;
  bool load = false, ui = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) usage();
      return std::string(argv[++i]);
    };
    if (a == "--lpm") {
      lpm = std::stoi(value());
    } else if (a == "--farnsworth") {
      farns = std::stoi(value());
    } else if (a == "--seconds") {
      seconds = std::stod(value());
    } else if (a == "--text-file") {
      text_file = value();
    } else if (a == "--load") {
      load = true;
    } else if (a == "--ui") {
      ui = true;
    } else if (a == "--timeline") {
      timeline_file = value();
    } else {
      usage();
    }
  }
  if (lpm < LPM_MIN || lpm > LPM_MAX) usage();

  const double s_wpm = lpm / 5.0;
  const double c_wpm = farns > s_wpm ? farns : s_wpm;
  const double uc = 1.2 / c_wpm;
  const double ug = c_wpm > s_wpm ? (60.0 / s_wpm - 37.2 / c_wpm) / 19.0 : uc;
  constexpr double kLead = 0.05;

  std::u32string text;
  if (!text_file.empty()) {
    std::ifstream f(text_file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", text_file.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    for (char32_t c : utf8_to_u32(ss.str())) text.push_back(to_upper(c));
  } else {
    // Whole words of a contact until the wanted length is reached.
    const std::u32string words[] = {U"CQ", U"CQ", U"DE", U"N0CALL", U"N0CALL", U"<KA>", U"UR", U"5NN", U"599", U"073",
                                    U"TU", U"<AR>", U"?/=,", U"0123456789", U"<SK>", U"E", U"E", U"PARIS"};
    std::size_t i = 0;
    do {
      text += words[i++ % std::size(words)];
      text += U' ';
    } while (ideal_timeline(text, uc, ug, kLead).back().t < seconds);  // every word keys something
  }
  const std::vector<Edge> ideal = ideal_timeline(text, uc, ug, kLead);
  if (ideal.empty()) {
    std::fprintf(stderr, "the text has nothing to key\n");
    return 2;
  }

  std::atomic<bool> loading{true};
  std::vector<std::thread> loaders;
  if (load) {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      loaders.emplace_back([&] {
        volatile double x = 1;
        while (loading.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
      });
    }
  }

  EventQueue events;
  Keyer keyer(events);
  std::thread editor;
  if (ui) {
    // Edits the end of the pending text every millisecond the way the editor does: a view, then
    // a splice that replaces the last character with itself.
    editor = std::thread([&] {
      while (loading.load(std::memory_order_relaxed)) {
        const KeyerBuffer copy = keyer.buffer();
        const BufferView v = keyer.view();
        if (!copy.text.empty() && v.size == copy.text.size()) {
          (void)keyer.splice(v.version, v.size - 1, 1, std::u32string_view(copy.text).substr(v.size - 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  auto port = std::make_shared<TimedPort>();
  keyer.set_speed(lpm, farns);
  keyer.set_timing(kLead * 1000, 300, 0);
  keyer.set_port(port, Line::rts, false, port, Line::dtr, false, true);
  port->edges.clear();  // the release of set_port is not part of the run
  keyer.start();
  // The transmit thread's processor time; where the system has no clock for it, the figure stays 0.
  clockid_t cpu_clock{};
  const bool have_cpu_clock = pthread_getcpuclockid(keyer.thread_handle(), &cpu_clock) == 0;
  timespec cpu0{}, cpu1{};
  if (have_cpu_clock) clock_gettime(cpu_clock, &cpu0);
  const double wall0 = now_s();

  keyer.append(text);
  int states = 0;
  while (states < 2) {
    auto e = events.get(5.0);
    if (e && std::holds_alternative<ev::State>(*e)) ++states;
    if (e && std::holds_alternative<ev::Error>(*e)) {
      std::fprintf(stderr, "error: %s\n", std::get<ev::Error>(*e).text.c_str());
      return 1;
    }
  }
  if (have_cpu_clock) clock_gettime(cpu_clock, &cpu1);
  const double wall = now_s() - wall0;
  const std::vector<Edge> got = port->edges;  // before stop() adds its release
  keyer.stop();
  keyer.join(1.0);
  loading = false;
  for (auto& t : loaders) t.join();
  if (editor.joinable()) editor.join();

  if (got.empty() || !got.front().ptt || !got.front().on) {
    std::fprintf(stderr, "the run did not start with PTT on\n");
    return 1;
  }
  const double t0 = got.front().t;
  if (!timeline_file.empty()) {
    if (FILE* f = std::fopen(timeline_file.c_str(), "w")) {
      for (const auto& e : got) std::fprintf(f, "%.6f %s %d\n", e.t - t0, e.ptt ? "ptt" : "key", e.on ? 1 : 0);
      std::fclose(f);
    }
  }
  std::vector<Edge> key;
  for (const auto& e : got)
    if (!e.ptt) key.push_back(e);
  if (key.size() != ideal.size()) {
    std::fprintf(stderr, "keyed %zu edges, expected %zu\n", key.size(), ideal.size());
    return 1;
  }
  std::vector<double> err;
  double drift = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].on != ideal[i].on) {
      std::fprintf(stderr, "edge %zu has the wrong direction\n", i);
      return 1;
    }
    const double e = (key[i].t - t0) - ideal[i].t;
    err.push_back(std::fabs(e) * 1e6);
    drift = e * 1e6;
  }
  // Each element and each gap against its ideal length.
  std::vector<double> interval_err;
  for (std::size_t i = 1; i < key.size(); ++i) {
    const double got_len = key[i].t - key[i - 1].t, ideal_len = ideal[i].t - ideal[i - 1].t;
    interval_err.push_back(std::fabs(got_len - ideal_len) * 1e6);
  }
  if (interval_err.empty()) interval_err.push_back(0);
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
  std::printf("lpm=%d farnsworth=%d seconds=%.1f load=%d ui=%d\n", lpm, farns, ideal.back().t, load ? 1 : 0,
              ui ? 1 : 0);
  std::printf("edges=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f drift_us=%.1f cpu_pct=%.2f interval_p99_us=%.1f "
              "interval_max_us=%.1f\n",
              err.size(), percentile(err, 0.50), percentile(err, 0.99), *std::max_element(err.begin(), err.end()),
              drift, 100.0 * cpu / wall, percentile(interval_err, 0.99),
              *std::max_element(interval_err.begin(), interval_err.end()));
  return 0;
}
