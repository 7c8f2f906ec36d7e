// Keyspark standing in for a WinKeyer, seen in the window: a logger's text in the editor, its
// backspace, the operator breaking in, the status line; and fldigi's own WinKeyer driver as the host.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "inputs/winkeyer_emulation.h"
#include "inputs/winkeyer_host_test_support.h"
#include "ui/app_fixture.h"

namespace keyspark::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes HOST_OPEN{0x00, 0x02};
const Bytes ECHO_MODE{0x0E, 0x04};
constexpr std::uint8_t BREAK_IN = 0xC6;

/// fldigi with its WinKeyer driver on the emulation's line, driven through the script kept beside
/// the emulation's code; it ends with the test, whatever happened.
/// A TCP port on loopback that nobody listens on now.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class FldigiSession {
 public:
  explicit FldigiSession(std::string workdir) : workdir_(std::move(workdir)) {}
  ~FldigiSession() { (void)run("stop '" + workdir_ + "' >/dev/null 2>&1"); }
  FldigiSession(const FldigiSession&) = delete;
  FldigiSession& operator=(const FldigiSession&) = delete;
  static bool available() { return run("available") == 0; }
  int start(const std::string& device, int xmlrpc_port, const std::string& display) {
    return run("start '" + workdir_ + "' '" + device + "' " + std::to_string(xmlrpc_port) + " '" + display + "'");
  }
  int send(const std::string& text) { return run("send '" + workdir_ + "' '" + text + "'"); }
  int rx() { return run("rx '" + workdir_ + "'"); }

 private:
  static int run(const std::string& args) {
    const std::string sh = std::string(KEYSPARK_SOURCE_DIR) + "/app/inputs/fldigi/fldigi_session.sh";
    return std::system((sh + " " + args).c_str());
  }
  std::string workdir_;
};

class EmulationTest : public AppTest {
 protected:
  void start_emulation(nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    extra["winkeyer_emulation"] = true;
    extra["winkeyer_emulation_device"] = link;
    start(extra);
  }
  std::unique_ptr<EmulationHostEnd> open_host() {
    auto h = std::make_unique<EmulationHostEnd>(link);
    EXPECT_TRUE(h->ok());
    h->send(HOST_OPEN);
    EXPECT_TRUE(host_reads(*h, WinkeyerEmulation::REVISION));
    h->send(ECHO_MODE);
    h->forget();
    return h;
  }
  bool host_reads(EmulationHostEnd& h, std::uint8_t b) {
    return pump([&] {
      h.read_for(1);
      return h.time_of(b) >= 0;
    });
  }
  std::string port_label() { return label(StatusBar::port_label); }
  std::shared_ptr<RecordingPort> port(const std::string& name) {
    std::lock_guard<std::mutex> g(shelf.mu);
    return shelf.ports[name];
  }

  std::string link = dir.file("winkeyer");
};

TEST_F(EmulationTest, TheLoggersTextIsShownEditedByItsBackspaceAndTheOperatorTypingBreaksIn) {
  start_emulation();  // no port: nothing is keyed, the text stays to be seen
  EXPECT_NE(port_label().find("WK emu"), std::string::npos) << port_label();
  auto host = open_host();
  ASSERT_TRUE(pump([&] { return port_label().find("WK emu: logger") != std::string::npos; })) << port_label();

  host->send("cq de test<");
  ASSERT_TRUE(pump([&] { return editor_text() == "CQ DE TEST<AR>"; })) << editor_text();
  expect_editor_matches_buffer();
  host->send(Bytes{0x08});  // backspace: the prosign goes, as one
  ASSERT_TRUE(pump([&] { return editor_text() == "CQ DE TEST"; })) << editor_text();
  expect_editor_matches_buffer();

  // The operator types: the logger hears a break-in, and the text is the operator's now.
  press("End");
  type(" k");
  ASSERT_TRUE(host_reads(*host, BREAK_IN));
  EXPECT_EQ(editor_text(), "CQ DE TEST K");
  host->send(Bytes{0x08});  // nothing of the logger's is left to take back
  pump([] { return false; }, 0.2);
  EXPECT_EQ(editor_text(), "CQ DE TEST K");
  expect_editor_matches_buffer();

  host->close();
  ASSERT_TRUE(pump([&] { return port_label().find("WK emu: logger") == std::string::npos; })) << port_label();
  EXPECT_NE(port_label().find("WK emu"), std::string::npos);
}

TEST_F(EmulationTest, TheLoggersClearEmptiesTheEditorAndEscHoldsItsText) {
  start_emulation({{"port", "/dev/ttyFAKE0"}, {"lpm", 100}});
  auto host = open_host();
  host->send("paris paris");
  ASSERT_TRUE(pump([&] { return app->core().output().busy(); }));
  press("Escape");
  ASSERT_TRUE(pump([&] { return app->core().queue().held(); }));
  ASSERT_TRUE(host_reads(*host, BREAK_IN));
  host->send(Bytes{0x06, 0x00});  // the logger's "pause off" does not end the operator's hold
  pump([] { return false; }, 0.2);
  EXPECT_TRUE(app->core().queue().held());

  host->send(Bytes{0x0A});
  ASSERT_TRUE(pump([&] { return editor_text().empty(); })) << editor_text();
  EXPECT_FALSE(app->core().queue().held());
  expect_editor_matches_buffer();
}

TEST_F(EmulationTest, FldigisWinKeyerDriverKeysThroughKeyspark) {
  if (!FldigiSession::available()) GTEST_SKIP() << "fldigi is not installed";
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  start_emulation({{"port", "/dev/ttyFAKE0"}, {"lpm", 125}});
  const int xmlrpc = free_tcp_port();
  ASSERT_GT(xmlrpc, 0);

  FldigiSession fldigi(dir.file("fldigi"));
  std::filesystem::create_directories(dir.file("fldigi"));
  // fldigi connects at its start and waits for the chip's answers: the window must answer meanwhile.
  std::thread starting([&] { EXPECT_EQ(fldigi.start(link, xmlrpc, display), 0) << "fldigi connected"; });
  pump([&] { return false; }, 8);
  starting.join();
  ASSERT_TRUE(pump([&] { return port_label().find("WK emu: logger") != std::string::npos; })) << port_label();
  EXPECT_EQ(app->settings().get(setting::LPM), 100) << "fldigi's speed, 20 WPM, set at its open";

  std::thread sending([&] { EXPECT_EQ(fldigi.send("cq test"), 0); });
  const auto key = port("/dev/ttyFAKE0");
  // fldigi paces the letters itself, sending each as the one before should be done.
  ASSERT_TRUE(pump([&] { return decode_letters(key->changes_of("RTS"), 0.06) == U"CQTEST"; }, 30))
      << u32_to_utf8(decode_letters(key->changes_of("RTS"), 0.06));
  sending.join();
  EXPECT_NE(editor_text().find("CQTEST"), std::string::npos) << "fldigi sends no spaces: " << editor_text();
  std::thread back([&] { EXPECT_EQ(fldigi.rx(), 0); });
  pump([&] { return false; }, 1);
  back.join();
}

}  // namespace
}  // namespace keyspark::testing
#endif
