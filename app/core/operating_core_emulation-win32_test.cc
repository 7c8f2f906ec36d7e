// Windows only: Keyspark standing in for a WinKeyer on its end of a COM port pair, a logger of the
// tests' own on the other end opening it with kernel32 as loggers do; what Keyspark keys goes to a
// recording port double. Under wine (scripts/wine-com-pair-test.sh) COM9 and COM10 of the test prefix
// are the two ends of one line made of two ptys; KEYSPARK_TEST_COM_PAIR names them. Without it there
// is no pair, and the tests on it skip.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/operating_core.h"
#include "keying/test_doubles.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using testing::LineChange;
using testing::RecordingPort;
using Bytes = std::vector<std::uint8_t>;

/// The two ends of the pair: Keyspark's, and the logger's.
struct ComPair {
  std::string keyspark, logger;
  bool named() const { return !keyspark.empty() && !logger.empty(); }
};

ComPair com_pair() {
  const char* v = std::getenv("KEYSPARK_TEST_COM_PAIR");
  ComPair p;
  if (v) std::istringstream(v) >> p.keyspark >> p.logger;
  return p;
}

#define SKIP_WITHOUT_PAIR(pair)                                                                         \
  if (!(pair).named())                                                                                  \
  GTEST_SKIP() << "no COM port pair: KEYSPARK_TEST_COM_PAIR (\"COM9 COM10\") is set by "                \
                  "scripts/wine-com-pair-test.sh (make windows-test)"

/// The logger's end of the line, opened as loggers open a WinKeyer: 1200 8N2, no flow control. Every
/// byte read is kept with the steady time it arrived.
class Host {
 public:
  explicit Host(const std::string& name) {
    const std::wstring path = L"\\\\.\\" + std::wstring(name.begin(), name.end());
    h_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      error_ = "CreateFile " + name + ": error " + std::to_string(GetLastError());
      return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h_, &dcb)) {
      fail("GetCommState");
      return;
    }
    dcb.BaudRate = CBR_1200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(h_, &dcb)) {
      fail("SetCommState");
      return;
    }
    PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  ~Host() { close(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  const std::string& error() const { return error_; }
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  void send(const Bytes& b) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = 2000;
    ASSERT_TRUE(SetCommTimeouts(h_, &t));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h_, b.data(), static_cast<DWORD>(b.size()), &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, b.size());
  }
  void send(const std::string& s) { send(Bytes(s.begin(), s.end())); }
  /// Reads what comes within `ms`: what is there at once, else the first bytes to arrive.
  void read_for(int ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max(ms, 1));
    t.WriteTotalTimeoutConstant = 2000;
    if (!SetCommTimeouts(h_, &t)) return;
    std::uint8_t buf[256];
    DWORD n = 0;
    if (!ReadFile(h_, buf, sizeof buf, &n, nullptr)) return;
    const double at = testing::steady_now();
    for (DWORD i = 0; i < n; ++i) got_.push_back({buf[i], at});
  }
  Bytes bytes() const {
    Bytes out;
    for (const auto& g : got_) out.push_back(g.b);
    return out;
  }
  /// When `b` arrived first; negative when it did not.
  double time_of(std::uint8_t b) const {
    for (const auto& g : got_)
      if (g.b == b) return g.t;
    return -1;
  }
  void forget() { got_.clear(); }

 private:
  void fail(const char* what) {
    error_ = std::string(what) + ": error " + std::to_string(GetLastError());
    close();
  }
  struct Got {
    std::uint8_t b;
    double t;
  };
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::string error_;
  std::vector<Got> got_;
};

struct SeenView : CoreView {
  int cleared = 0, sent = 0;
  std::string appended;
  std::vector<std::string> toasts;
  void char_started() override {}
  void char_sent() override { ++sent; }
  void chars_back() override {}
  void status_changed() override {}
  void toast(std::string_view t, bool) override { toasts.emplace_back(t); }
  void logged(std::string_view, std::optional<bool>, const std::optional<std::string>&) override {}
  void device_speed_wpm(int) override {}
  void text_appended(std::string_view t) override { appended += t; }
  void text_cleared() override { ++cleared; }
  void text_removed_at_end(std::size_t) override {}
};

constexpr std::uint8_t BUSY = 0xC4, IDLE = 0xC0;
const Bytes HOST_OPEN{0x00, 0x02};
const Bytes ECHO_MODE{0x0E, 0x04};  // mode register: serial echo on

class CoreEmulationWin32 : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(line_failure, "") << "the line failed on the way"; }
  /// The core with the emulation on `device`, keying a recording port.
  void make(const std::string& device, const std::string& file = "Keyspark.json") {
    SettingsRecord s;
    s.set(setting::PORT, std::string("COM250"));
    s.set(setting::LPM, 150);
    s.set(setting::PTT_TAIL_MS, 0);
    s.set(setting::WINKEYER_EMULATION, true);
    s.set(setting::WINKEYER_EMULATION_DEVICE, device);
    CoreOptions o;
    o.open_port = [this](const std::string&, bool, bool) -> PortOpenResult {
      std::lock_guard<std::mutex> g(mu);
      port = std::make_shared<RecordingPort>();
      return std::shared_ptr<SerialPort>(port);
    };
    core = std::make_unique<OperatingCore>(sched, (dir.path() / file).string(), std::move(s), o);
    core->set_view(&view);
    core->start();
    ASSERT_TRUE(poll_until([&] { return core->ports().keying_open(); }));
  }
  bool poll_until(const std::function<bool()>& pred, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      core->poll();
      // A line lost meanwhile is reopened within a second: kept here for the failure message.
      if (std::string f = core->emulation().failure(); !f.empty()) line_failure = f;
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void run_for(Host& h, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      core->poll();
      h.read_for(2);
    }
  }
  bool until_host_reads(Host& h, std::uint8_t b, double seconds = 10) {
    return poll_until(
        [&] {
          h.read_for(1);
          return h.time_of(b) >= 0;
        },
        seconds);
  }
  /// The logger on its end: opens the port and the chip, and turns the echo on.
  std::unique_ptr<Host> open_host() {
    auto h = std::make_unique<Host>(pair.logger);
    EXPECT_TRUE(h->ok()) << h->error();
    if (!h->ok()) return h;
    h->send(HOST_OPEN);
    EXPECT_TRUE(until_host_reads(*h, WinkeyerEmulation::REVISION)) << "host open answers the revision";
    EXPECT_EQ(h->bytes(), Bytes{WinkeyerEmulation::REVISION});
    EXPECT_TRUE(poll_until([&] { return core->snapshot("").emulation == StatusSnapshot::Emulation::host; }))
        << "the line's last failure: " << line_failure;
    h->send(ECHO_MODE);
    h->forget();
    return h;
  }
  std::vector<LineChange> key_changes() {
    std::lock_guard<std::mutex> g(mu);
    return port ? port->changes_of("RTS") : std::vector<LineChange>{};
  }
  int key_downs() {
    int n = 0;
    for (const auto& c : key_changes()) n += c.level ? 1 : 0;
    return n;
  }
  bool key_is_down() {
    const auto c = key_changes();
    return !c.empty() && c.back().level;
  }

  const ComPair pair = com_pair();
  testing::TempDir dir;
  ManualScheduler sched;
  SeenView view;
  std::mutex mu;
  std::shared_ptr<RecordingPort> port;
  std::unique_ptr<OperatingCore> core;
  std::string line_failure;
};

TEST_F(CoreEmulationWin32, TheLoggersTextOnTheOtherEndIsKeyedAndEchoedBetweenBusyAndIdle) {
  SKIP_WITHOUT_PAIR(pair);
  make(pair.keyspark);
  EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::waiting);
  EXPECT_TRUE(view.toasts.empty()) << view.toasts.front();
  auto host = open_host();
  ASSERT_TRUE(host->ok());
  host->send("cq");
  ASSERT_TRUE(until_host_reads(*host, IDLE)) << "idle once the text is keyed";
  EXPECT_EQ(view.appended, "CQ") << "the logger's text is in the send text";
  EXPECT_EQ(key_downs(), 8) << "C and Q: four elements each";
  EXPECT_EQ(host->bytes(), (Bytes{BUSY, 'c', 'q', IDLE})) << "busy, the echo of each letter as sent, idle";
  // Each echo comes once its letter's last element has ended.
  std::vector<double> ups;
  for (const auto& c : key_changes())
    if (!c.level) ups.push_back(c.t);
  ASSERT_EQ(ups.size(), 8u);
  EXPECT_GE(host->time_of('c'), ups[3]);
  EXPECT_GE(host->time_of('q'), ups[7]);
  EXPECT_EQ(core->queue().pending(), 0u);

  // The logger's clear mid-text: the key goes up, the text goes, nothing more is keyed.
  host->send("paris paris paris");
  ASSERT_TRUE(poll_until([&] { return key_downs() >= 8 + 3; }));
  host->send(Bytes{0x0A});
  ASSERT_TRUE(poll_until([&] { return core->queue().pending() == 0 && !core->output().busy(); }));
  const int downs = key_downs();
  EXPECT_LT(downs, 8 + 3 * 14) << "PARIS has 14 elements: the clear came before all three were keyed";
  EXPECT_FALSE(key_is_down());
  EXPECT_EQ(view.cleared, 1) << "the editor empties";
  run_for(*host, 300);
  EXPECT_EQ(key_downs(), downs) << "nothing keyed after the clear";
  EXPECT_FALSE(core->queue().held()) << "the clear leaves no hold behind";
  host->forget();
  host->send("e");
  ASSERT_TRUE(until_host_reads(*host, 'e')) << "text after the clear is keyed as usual";
  EXPECT_EQ(key_downs(), downs + 1);
}

// A logger that closes the chip and goes, then another that opens it: Keyspark's end stays open
// and answers the next one as a chip just opened.
TEST_F(CoreEmulationWin32, TheNextLoggerFindsTheChipClosed) {
  SKIP_WITHOUT_PAIR(pair);
  make(pair.keyspark);
  {
    auto host = open_host();
    ASSERT_TRUE(host->ok());
    host->send(Bytes{0x00, 0x03});  // host close
    ASSERT_TRUE(poll_until([&] { return core->snapshot("").emulation == StatusSnapshot::Emulation::waiting; }));
  }
  Host next(pair.logger);
  ASSERT_TRUE(next.ok()) << next.error();
  next.send(Bytes{0x0B, 0x01});  // key immediate before host open: read past
  run_for(next, 200);
  EXPECT_FALSE(key_is_down());
  next.send(HOST_OPEN);
  ASSERT_TRUE(until_host_reads(next, WinkeyerEmulation::REVISION));
  EXPECT_EQ(next.bytes(), Bytes{WinkeyerEmulation::REVISION});
}

TEST_F(CoreEmulationWin32, KeysparksWinKeyerOutputOnTheOtherEndDrivesTheEmulation) {
  SKIP_WITHOUT_PAIR(pair);
  make(pair.keyspark);
  // A second Keyspark as the logger: its output is a WinKeyer on the pair's other end.
  SettingsRecord s;
  s.set(setting::OUTPUT, std::string("winkeyer"));
  s.set(setting::WINKEYER_PORT, pair.logger);
  s.set(setting::LPM, 150);
  CoreOptions o;
  o.open_port = [](const std::string&, bool, bool) -> PortOpenResult { return Failure{"no such device"}; };
  ManualScheduler sched2;
  SeenView view2;
  OperatingCore logger(sched2, (dir.path() / "Logger.json").string(), std::move(s), o);
  logger.set_view(&view2);
  logger.start();
  auto both_until = [&](const std::function<bool()>& pred, double seconds = 20) {
    return poll_until(
        [&] {
          logger.poll();
          return pred();
        },
        seconds);
  };
  ASSERT_TRUE(both_until([&] { return logger.output().ready(); })) << "the output found a WinKeyer 3";
  EXPECT_EQ(logger.output().label(), "WK3 " + pair.logger);
  EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::host);

  logger.queue().append(U"TEST");
  ASSERT_TRUE(both_until([&] { return view2.sent == 4; })) << "each letter confirmed by its echo";
  EXPECT_EQ(view.appended, "TEST");
  EXPECT_EQ(key_downs(), 6) << "T E S T: 1 + 1 + 3 + 1 elements, keyed by the emulating Keyspark";
  EXPECT_TRUE(logger.shutdown());
  EXPECT_TRUE(poll_until([&] { return core->snapshot("").emulation == StatusSnapshot::Emulation::waiting; }))
      << "the logger closed the chip";
}

// No pair needed: what the operator is told when the emulation's COM port cannot be had.
TEST_F(CoreEmulationWin32, AComPortThatIsNotThereOrNoneIsTold) {
  struct Case {
    const char* device;
    const char* told;
  };
  // COM20 is in no test prefix (the wine runner removes every COM link but a run's own).
  for (const Case& c : {Case{"COM20", "COM20"}, Case{"", "COM port pair"}}) {
    SCOPED_TRACE(c.device);
    view.toasts.clear();
    core.reset();
    make(c.device, std::string("Keyspark-") + c.device + ".json");
    ASSERT_EQ(view.toasts.size(), 1u);
    EXPECT_NE(view.toasts[0].find("WinKeyer emulation"), std::string::npos) << view.toasts[0];
    EXPECT_NE(view.toasts[0].find(c.told), std::string::npos) << view.toasts[0];
    EXPECT_EQ(core->snapshot("").emulation, StatusSnapshot::Emulation::off);
  }
}

}  // namespace
}  // namespace keyspark
