// Windows only: the WinKeyer output through kernel32's COM port, against the tests' WinKeyer. Under wine
// (scripts/wine-winkeyer-test.sh) COM9 of the test prefix is the pty of the Linux tree's emulator
// program, and what that emulator received and keyed is read from its report file. Without a COM port
// named in KEYSPARK_TEST_WINKEYER_COM there is no emulator: the tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winkeyer_output.h"

namespace keyspark {
namespace {

using namespace std::chrono_literals;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

/// What the emulator reported: the host's session, the characters keyed, everything it received.
struct Report {
  bool host_open = false;
  std::string sent;
  /// "T 41", "C 0A", "C 00 02", "C 02 : 19": text characters and commands, in the order received.
  std::vector<std::string> items;

  std::size_t count(const std::string& item) const {
    std::size_t n = 0;
    for (const auto& i : items) n += i == item;
    return n;
  }
};

std::optional<Report> read_report(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  Report r;
  bool complete = false;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (key == "host_open") {
      r.host_open = rest == "1";
      complete = true;
    } else if (key == "sent") {
      for (std::size_t i = 0; i + 1 < rest.size(); i += 2)
        r.sent += static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16));
    } else if (key == "item") {
      r.items.push_back(rest);
    }
  }
  if (!complete) return std::nullopt;
  return r;
}

/// The emulator behind the COM port, seen through its report file.
class Emulator {
 public:
  Emulator() : port_(env("KEYSPARK_TEST_WINKEYER_COM")), report_path_(env("KEYSPARK_TEST_WINKEYER_REPORT")) {}
  bool named() const { return !port_.empty() && !report_path_.empty(); }
  const std::string& port() const { return port_; }

  Report report() const {
    for (int i = 0; i < 200; ++i) {
      if (auto r = read_report(report_path_)) return *r;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no report in " << report_path_;
    return {};
  }
  /// Waits until `done(report)` holds, at most `timeout` seconds; whether it holds.
  template <class Pred>
  bool wait_for(Pred done, double timeout = 10.0) const {
    const double end = now_s() + timeout;
    for (;;) {
      if (done(report())) return true;
      if (now_s() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string port_, report_path_;
};

/// The events the output posted, drained on the test's thread.
class EventLog {
 public:
  explicit EventLog(EventQueue& q) : q_(q) {}
  template <class Pred>
  bool wait(Pred done, double timeout = 10.0) {
    const double end = now_s() + timeout;
    for (;;) {
      while (auto e = q_.get_nowait()) all.push_back(std::move(*e));
      if (done()) return true;
      if (now_s() > end) return false;
      if (auto e = q_.get(0.01)) all.push_back(std::move(*e));
    }
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const Event& e : all) n += std::holds_alternative<T>(e);
    return n;
  }
  std::size_t sent_of(std::uint64_t cg) const {
    std::size_t n = 0;
    for (const Event& e : all)
      if (const auto* s = std::get_if<ev::Sent>(&e)) n += s->cg == cg;
    return n;
  }
  std::size_t sent_before_first_back() const {
    std::size_t n = 0;
    for (const Event& e : all) {
      if (std::holds_alternative<ev::Back>(e)) return n;
      n += std::holds_alternative<ev::Sent>(e);
    }
    return n;
  }
  std::vector<Event> all;

 private:
  EventQueue& q_;
};

/// The core's queue and the output keying through the COM port.
struct Rig {
  explicit Rig(const std::string& port) {
    setup.port = port;
    queue->set_speed(150, 0);  // 30 WPM
    queue->set_timing(50, 100, 300);
  }
  ~Rig() { stop(); }
  bool start_and_open() {
    out = std::make_unique<WinKeyerOutput>(events, queue, setup);
    queue->set_consumer(out.get());
    out->start();
    return log.wait([&] { return out->ready(); }, 20.0);
  }
  void stop() {
    if (!out) return;
    out->stop();
    EXPECT_TRUE(out->join(10.0));
    queue->set_consumer(nullptr);
    out.reset();
  }

  WinKeyerSetup setup;
  EventQueue events;
  EventLog log{events};
  std::shared_ptr<TransmitQueue> queue = std::make_shared<TransmitQueue>();
  std::unique_ptr<WinKeyerOutput> out;
};

#define SKIP_WITHOUT_EMULATOR(emu)                                                                       \
  if (!(emu).named())                                                                                    \
  GTEST_SKIP() << "no WinKeyer emulator behind a COM port: KEYSPARK_TEST_WINKEYER_COM and "              \
                  "KEYSPARK_TEST_WINKEYER_REPORT are set by scripts/wine-winkeyer-test.sh (make windows-test)"

// Through wine a COM port may be a pty, which has the termios line setup but no modem lines: the port
// opens in the WinKeyer's format, DTR and RTS switch as on a device without them (nothing to switch,
// no failure), and bytes pass both ways: the chip's echo test answers.
TEST(WinKeyerOutputWin32, TheBytePortOpensTheComPortAndSwitchesItsLines) {
  const Emulator emu;
  SKIP_WITHOUT_EMULATOR(emu);
  auto port = BytePort::open(emu.port());
  ASSERT_TRUE(port) << port.error();
  for (const bool on : {false, true}) {
    const Status dtr = port->set_dtr(on);
    EXPECT_TRUE(dtr) << dtr.error();
    const Status rts = port->set_rts(!on);
    EXPECT_TRUE(rts) << rts.error();
  }
  const std::uint8_t echo_test[] = {0x00, 0x04, 'Z'};
  const Status written = port->write(echo_test);
  ASSERT_TRUE(written) << written.error();
  std::string answer;
  const double end = now_s() + 10.0;
  while (answer.find('Z') == std::string::npos && now_s() < end) {
    std::uint8_t buf[16];
    auto n = port->read(buf, 100ms);
    ASSERT_TRUE(n) << n.error();
    answer.append(buf, buf + *n);
  }
  EXPECT_NE(answer.find('Z'), std::string::npos) << "no echo";
  const Status closed = port->close();
  EXPECT_TRUE(closed) << closed.error();
}

// The emulator lives for the whole test program: what it keyed before a test is the start of what it
// keys in it.
TEST(WinKeyerOutputWin32, OpensTheComPortAndKeysTextConfirmedByEchoes) {
  const Emulator emu;
  SKIP_WITHOUT_EMULATOR(emu);
  const std::string keyed_before = emu.report().sent;
  Rig rig(emu.port());
  ASSERT_TRUE(rig.start_and_open()) << "never ready; the status line says: "
                                    << (rig.log.count<ev::Error>() ? "an error" : "nothing");
  EXPECT_EQ(rig.log.count<ev::Error>(), 0u);
  EXPECT_EQ(rig.out->label(), "WK3 " + emu.port());
  EXPECT_EQ(rig.out->revision(), 31);
  // The chip answered the echo test, then was opened by the host.
  ASSERT_TRUE(emu.wait_for([](const Report& r) { return r.host_open; }));
  const Report opened = emu.report();
  EXPECT_GE(opened.count("C 00 04 : 41"), 1u) << "the echo test";
  EXPECT_GE(opened.count("C 00 02"), 1u) << "host open";

  const std::u32string text = U"CQ DE K1EL";
  const std::uint64_t cg = rig.queue->clear_gen();
  rig.queue->append(text);
  ASSERT_TRUE(rig.log.wait([&] { return rig.log.sent_of(cg) >= text.size() && rig.queue->pending() == 0; }, 20.0))
      << "sent " << rig.log.sent_of(cg) << " of " << text.size();
  EXPECT_TRUE(emu.wait_for([&](const Report& r) { return r.sent.size() >= keyed_before.size() + text.size(); }));
  EXPECT_EQ(emu.report().sent, keyed_before + "CQ DE K1EL");
  rig.log.wait([] { return false; }, 0.3);
  EXPECT_EQ(rig.log.sent_of(cg), text.size()) << "one Sent a character";
  EXPECT_EQ(rig.log.count<ev::Back>(), 0u);

  // Closing: clear, host close.
  rig.stop();
  EXPECT_TRUE(emu.wait_for([](const Report& r) { return !r.host_open; })) << "no host close";
  const Report closed = emu.report();
  ASSERT_GE(closed.items.size(), 2u);
  EXPECT_EQ(closed.items[closed.items.size() - 2], "C 0A");
  EXPECT_EQ(closed.items.back(), "C 00 03");
}

TEST(WinKeyerOutputWin32, HoldHandsTheUnsentTextBackAndClearDropsIt) {
  const Emulator emu;
  SKIP_WITHOUT_EMULATOR(emu);
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "hold" : "clear");
    const std::string keyed_before = emu.report().sent;
    Rig rig(emu.port());
    ASSERT_TRUE(rig.start_and_open());
    const std::u32string text = U"PARIS PARIS PARIS PARIS PARIS";
    const std::string keyed = "PARIS PARIS PARIS PARIS PARIS";
    const std::uint64_t cg = rig.queue->clear_gen();
    rig.queue->append(text);
    ASSERT_TRUE(rig.log.wait([&] { return rig.log.sent_of(cg) >= 3; }));
    const std::size_t clears_before = emu.report().count("C 0A");
    if (hold) rig.out->hold();
    else rig.out->clear();
    ASSERT_TRUE(rig.log.wait([&] { return rig.log.count<ev::Back>() == 1; })) << "no back";
    const std::size_t sent = rig.log.sent_before_first_back();
    ASSERT_LT(sent, text.size()) << "the test needs text still unsent";
    EXPECT_TRUE(emu.wait_for([&](const Report& r) { return r.count("C 0A") > clears_before; }))
        << "the chip's buffer is cleared";
    // What the chip keyed completely is what was coloured sent, and nothing more comes.
    rig.log.wait([] { return false; }, 0.5);
    EXPECT_EQ(rig.log.sent_of(cg), sent);
    EXPECT_EQ(emu.report().sent, keyed_before + keyed.substr(0, sent));
    EXPECT_FALSE(rig.out->busy());

    if (!hold) {
      EXPECT_EQ(rig.queue->pending(), 0u) << "dropped";
      EXPECT_EQ(rig.queue->buffer().taken, 0u);
      continue;
    }
    EXPECT_TRUE(rig.queue->held());
    EXPECT_EQ(rig.queue->buffer().text, text.substr(sent)) << "the unsent text is back, in order";
    EXPECT_EQ(rig.queue->buffer().taken, sent);
    rig.out->resume();
    ASSERT_TRUE(rig.log.wait(
        [&] { return rig.log.sent_of(rig.queue->clear_gen()) >= text.size() && rig.queue->pending() == 0; }, 20.0));
    EXPECT_TRUE(emu.wait_for([&](const Report& r) { return r.sent.size() >= keyed_before.size() + keyed.size(); }));
    EXPECT_EQ(emu.report().sent, keyed_before + keyed) << "the cut letter sent again whole, nothing twice";
  }
}

}  // namespace
}  // namespace keyspark
