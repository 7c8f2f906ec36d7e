// Until the main window exists, Keyspark runs a short keying demo: a simulated port prints every
// line change with its time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "keying/keyer.h"
#include "base/text.h"

namespace keyspark {
namespace {

/// Prints each switch of RTS (key) and DTR (PTT) instead of switching a real line.
class ConsolePort : public SerialPort {
 public:
  void set_rts(bool level) override { print("RTS (key)", level, rts_); }
  void set_dtr(bool level) override { print("DTR (PTT)", level, dtr_); }
  void close() noexcept override {}

 private:
  // Releases repeat the inactive level; only real changes are shown.
  void print(const char* line, bool level, bool& last) {
    if (level == last) return;
    last = level;
    const auto now = std::chrono::steady_clock::now();
    if (!started_) start_ = now, started_ = true;
    std::printf("%9.3f s  %s %s\n", std::chrono::duration<double>(now - start_).count(), line, level ? "on" : "off");
    std::fflush(stdout);
  }
  bool rts_ = false, dtr_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
};

int demo() {
  const std::string text = "CQ DE KEYSPARK <AR>";
  std::printf("Keyspark keying demo: \"%s\" at 100 letters per minute, PTT lead 50 ms, tail 300 ms\n", text.c_str());
  EventQueue events;
  Keyer keyer(events);
  keyer.set_speed(100);
  keyer.set_timing(50, 300, 300);
  auto port = std::make_shared<ConsolePort>();
  keyer.set_port(nullptr, "RTS", false, nullptr, "DTR", false, false, true);
  keyer.start();
  keyer.set_port(port, "RTS", false, port, "DTR", false, true, false);
  keyer.append(utf8_to_u32(text));
  for (int states = 0; states < 2;) {
    auto e = events.get(30.0);
    if (!e) break;
    if (std::holds_alternative<ev::State>(*e)) ++states;
  }
  keyer.stop();
  keyer.join(0.5);
  keyer.set_port(nullptr, "RTS", false, nullptr, "DTR", false, false, true);
  return 0;
}

}  // namespace
}  // namespace keyspark

int main() { return keyspark::demo(); }
