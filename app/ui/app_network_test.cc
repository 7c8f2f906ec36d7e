// Loggers keying through Keyspark: cwdaemon requests over real UDP on loopback, carried out by the
// real window, keyed on port doubles.
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morse/alphabet.h"
#include "inputs/net_keyer.h"
#include "keying/devices/winkeyer/winkeyer_emulator_test_support.h"
#include "net/udp_listener.h"
#include "net/udp_socket.h"
#include "ui/app_fixture.h"

namespace keyspark::testing {
namespace {

using Json = nlohmann::ordered_json;

const std::string UP = u32_to_utf8(SPEED_UP_MARK);
const std::string DOWN = u32_to_utf8(SPEED_DOWN_MARK);
const std::string ESC = "\x1b";

/// Elements of a keyed line as (down, up) durations in seconds, in order.
std::vector<std::pair<double, double>> elements(const std::vector<LineChange>& changes) {
  std::vector<std::pair<double, double>> out;
  double down_at = -1;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].level && down_at < 0) down_at = changes[i].t;
    if (!changes[i].level && down_at >= 0) {
      const double next = i + 1 < changes.size() ? changes[i + 1].t : changes[i].t;
      out.emplace_back(changes[i].t - down_at, next - changes[i].t);
      down_at = -1;
    }
  }
  return out;
}

/// tlf in a tmux session of its own, driven through the script kept beside the network code; it
/// ends with the test, whatever happened.
class TlfSession {
 public:
  explicit TlfSession(std::string name) : name_(std::move(name)) {}
  ~TlfSession() { (void)run("stop " + name_ + " >/dev/null 2>&1"); }
  TlfSession(const TlfSession&) = delete;
  TlfSession& operator=(const TlfSession&) = delete;
  static bool available() { return run("available") == 0; }
  int start(const std::string& folder, int port) {
    return run("start '" + folder + "' " + std::to_string(port) + " " + name_);
  }
  int key(const std::string& keys) { return run("key " + name_ + " " + keys); }

 private:
  static int run(const std::string& args) {
    const std::string sh = std::string(KEYSPARK_SOURCE_DIR) + "/app/inputs/tlf/tlf_session.sh";
    return std::system((sh + " " + args).c_str());
  }
  std::string name_;
};

class NetworkTest : public AppTest {
 protected:
  void SetUp() override {
    UdpListener probe;
    ASSERT_TRUE(probe.open("127.0.0.1", 0).ok());
    net_port = probe.port();
    ASSERT_TRUE(logger.open(0.002).ok());
  }
  /// Starts the window with network keying on a free port, and `extra` settings.
  void start_net(Json extra = Json::object()) {
    extra["cwdaemon_enabled"] = true;
    extra["cwdaemon_port"] = net_port;
    start(extra);
  }
  /// Keying in virtual time on a recording port: timelines are exact and texts go at once.
  void use_virtual_keying() {
    auto clock = std::make_shared<VirtualClock>();
    keyer_clock = clock;
    shelf.make = [this, clock](const std::string& name) {
      auto p = std::make_shared<RecordingPort>([clock] { return clock->now(); });
      shelf.ports[name] = p;
      return std::shared_ptr<SerialPort>(p);
    };
  }
  void send(std::string_view datagram) { ASSERT_TRUE(logger.send_to("127.0.0.1", net_port, datagram).ok()); }
  /// Runs the window until `n` replies in all have come back to the logger's socket.
  bool replies_come(std::size_t n, double timeout = 10.0) {
    return pump(
        [&] {
          while (true) {
            const Result<std::optional<std::string>> r = logger.receive();
            if (!r || !*r) break;
            replies.push_back(**r);
          }
          return replies.size() >= n;
        },
        timeout);
  }
  bool editor_shows(const std::string& text) {
    return pump([&] { return editor_text() == text; });
  }
  std::shared_ptr<RecordingPort> port(const std::string& name) {
    std::lock_guard<std::mutex> g(shelf.mu);
    return shelf.ports[name];
  }

  int net_port = 0;
  UdpSocket logger;
  std::vector<std::string> replies;
};

TEST_F(NetworkTest, NothingListensUnlessSwitchedOn) {
  start({{"cwdaemon_port", net_port}});
  EXPECT_EQ(app->net_keyer().port(), 0);
  EXPECT_EQ(label(StatusBar::port_label).find("Net"), std::string::npos);
  UdpListener other;
  EXPECT_TRUE(other.open("127.0.0.1", net_port).ok()) << "the port is free";
}

TEST_F(NetworkTest, TextGoesToTheEndOfTheSendTextAsTypedInArrivalOrder) {
  start_net();  // no port: nothing is keyed, the text stays to be seen
  EXPECT_EQ(app->net_keyer().port(), net_port);
  EXPECT_NE(label(StatusBar::port_label).find("Net UDP " + std::to_string(net_port)), std::string::npos);
  type("hello");
  press("Home");
  for (const char* d : {"cq de dl1abc ", "5nn*", "++tu--", "a~b", "=<(!&>", "x\r\n"}) send(d);
  ASSERT_TRUE(editor_shows("HELLOCQ DE DL1ABC 5NN<AR>" + UP + UP + "TU" + DOWN + DOWN + "AB<BT><SK><KN><VE><AS><BK>X"))
      << editor_text();
  expect_editor_matches_buffer();
  // The operator's cursor stays where it was.
  EXPECT_EQ(tk()({SendEditor::path, "index", "insert"}).str(), "1.0");
}

TEST_F(NetworkTest, SpeedAbortAndTheRequestsThatBelongToKeysparksOwnSetup) {
  start_net({{"lpm", 100}});
  const struct {
    std::string request;
    long long lpm;
  } speeds[] = {{ESC + "2 30", 150}, {ESC + "299", 400}, {ESC + "23", 25}, {ESC + "2 abc", 25}, {ESC + "224", 120}};
  for (const auto& c : speeds) {
    send(c.request);
    send("S");  // a marker that the request before it has been carried out
    ASSERT_TRUE(pump([&] { return editor_text().size() == 1; })) << c.request;
    EXPECT_EQ(app->settings().get(setting::LPM), c.lpm) << c.request;
    EXPECT_EQ(tk()({"set", SpeedControl::lpm_var}).str(), std::to_string(c.lpm)) << "shown";
    app->clear();
  }
  EXPECT_TRUE(app->core().save_pending()) << "saved like a change in the speed field";

  type("mine");
  send("THEIRS");
  ASSERT_TRUE(editor_shows("MINETHEIRS"));
  send(ESC + "4");
  ASSERT_TRUE(editor_shows(""));
  EXPECT_EQ(app->core().keyer().pending(), 0u);

  // Exit, word mode, tone, weight, device, PTT delay, band, unknown codes, truncated requests.
  for (const std::string& r : {ESC + "5", ESC + "6", ESC + "3800", ESC + "750", ESC + "8null", ESC + "9 20",
                               ESC + "b1", ESC + "d0", ESC + "e", ESC + "f70", ESC + "g0", ESC + "z", ESC, ESC + "2"}) {
    send(r);
  }
  send("OK");
  ASSERT_TRUE(editor_shows("OK"));
  EXPECT_EQ(app->settings().get(setting::LPM), 120);
  EXPECT_TRUE(tk().alive());
}

// A trailing caret and ESC h ask for replies once the text is keyed: exact bytes, to the sender.
TEST_F(NetworkTest, RepliesComeOnceTheirTextIsKeyed) {
  use_virtual_keying();
  start_net({{"port", "/dev/ttyFAKE0"}, {"lpm", 100}});
  send(ESC + "hQSO 1");
  send("TU 73^");
  ASSERT_TRUE(replies_come(2));
  EXPECT_EQ(replies, (std::vector<std::string>{"TU 73\r\n", "hQSO 1\r\n"}));
  EXPECT_EQ(app->core().keyer().pending(), 0u);
  replies.clear();
  send("^");
  ASSERT_TRUE(replies_come(1));
  EXPECT_EQ(replies, std::vector<std::string>{"\r\n"});
}

// Speed marks: each raises or lowers the speed by 2 WPM for what follows, and keys nothing.
TEST_F(NetworkTest, SpeedMarksChangeTheSpeedOfWhatFollows) {
  use_virtual_keying();
  start_net({{"port", "/dev/ttyFAKE0"}, {"lpm", 100}});
  send("E++E--E^");
  ASSERT_TRUE(replies_come(1));
  const auto els = elements(port("/dev/ttyFAKE0")->changes_of("RTS"));
  ASSERT_EQ(els.size(), 3u) << "three dots and nothing else keyed";
  // 20 WPM is a 60 ms unit, 24 WPM a 50 ms unit.
  EXPECT_NEAR(els[0].first, 0.060, 1e-6);
  EXPECT_NEAR(els[1].first, 0.050, 1e-6);
  EXPECT_NEAR(els[2].first, 0.060, 1e-6);
  EXPECT_EQ(app->core().keyer().mark_wpm(), 0) << "back where it started";
}

TEST_F(NetworkTest, AbortAndClearAnswerAWaitingReplyWithBreakAndResetDropsIt) {
  start_net();  // no port: the text waits
  send("CQ^");
  ASSERT_TRUE(editor_shows("CQ"));
  send(ESC + "4");
  ASSERT_TRUE(replies_come(1));
  send("CQ^");
  ASSERT_TRUE(editor_shows("CQ"));
  app->clear();  // the Clear button
  ASSERT_TRUE(replies_come(2));
  EXPECT_EQ(replies, (std::vector<std::string>{"break\r\n", "break\r\n"}));

  send("CQ^");
  send(ESC + "0");
  send("X");
  ASSERT_TRUE(editor_shows("CQX"));
  app->clear();
  EXPECT_FALSE(replies_come(3, 0.3)) << "a reset drops the reply";
}

// The operator deletes the text of a request before it is keyed: its reply goes once everything
// before its place has been keyed, here at once, since nothing is left before it.
TEST_F(NetworkTest, AReplyWhoseTextWasDeletedGoesWhenWhatIsLeftBeforeItIsKeyed) {
  start_net();
  send("AB^");
  ASSERT_TRUE(editor_shows("AB"));
  type("C");
  EXPECT_FALSE(replies_come(1, 0.3));
  press("BackSpace");
  press("BackSpace");
  press("BackSpace");
  ASSERT_TRUE(editor_shows(""));
  ASSERT_TRUE(replies_come(1));
  EXPECT_EQ(replies, std::vector<std::string>{"AB\r\n"});
}

/// Waits for `done` while the window does nothing at all, as a window busy elsewhere would.
template <class Done>
bool while_the_window_is_busy(Done done, double timeout = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// An abort acts on the keyer from the receiving thread: the key is up and stays up however long
// the window takes to get to it, and no element starts after it. The window then clears the
// text and answers the reply, as for any abort.
TEST_F(NetworkTest, AnAbortPutsTheKeyUpAtOnceWhileTheWindowIsBusy) {
  start_net({{"port", "/dev/ttyFAKE0"}, {"lpm", 400}});
  const auto key = port("/dev/ttyFAKE0");
  Keyer& keyer = app->core().keyer();
  auto key_is_down = [&] {
    const auto c = key->changes_of("RTS");
    return !c.empty() && c.back().level;
  };
  send("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT^");
  ASSERT_TRUE(pump(key_is_down));
  send(ESC + "4");
  ASSERT_TRUE(while_the_window_is_busy([&] { return keyer.held() && !key_is_down(); }))
      << "the abort waited for the window";
  const std::size_t at_abort = key->changes_of("RTS").size();
  // Many elements' time, the window still busy: nothing is keyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto after = key->changes_of("RTS");
  // The abort's hold and the transmit thread each put the key up, so a second key-up may follow;
  // never a key-down.
  for (std::size_t i = at_abort; i < after.size(); ++i) EXPECT_FALSE(after[i].level) << "an element after the abort";

  ASSERT_TRUE(replies_come(1));
  EXPECT_EQ(replies, std::vector<std::string>{"break\r\n"});
  ASSERT_TRUE(editor_shows(""));
  EXPECT_FALSE(keyer.held()) << "the window's clear ends the hold";
  expect_editor_matches_buffer();
  // A dot of 15 ms: looked for among the switches, as a poll on a loaded machine may miss it.
  const std::size_t before_e = key->changes_of("RTS").size();
  send("E");
  ASSERT_TRUE(pump([&] {
    const auto c = key->changes_of("RTS");
    return std::any_of(c.begin() + static_cast<std::ptrdiff_t>(before_e), c.end(), [](const auto& x) { return x.level; });
  })) << "keyed again after the abort";
}

// Texts that came before an abort are never keyed, even when the window reads them all at once
// after it; a reply they asked for hears "break". What comes after the abort is keyed.
TEST_F(NetworkTest, TextsBeforeAnAbortAreNeverKeyed) {
  use_virtual_keying();
  start_net({{"port", "/dev/ttyFAKE0"}, {"lpm", 100}});
  send("PARIS^");
  send(ESC + "4");
  ASSERT_TRUE(while_the_window_is_busy([&] { return app->core().keyer().held(); })) << "the abort waited for the window";
  send("OK^");
  ASSERT_TRUE(replies_come(2));
  EXPECT_EQ(replies, (std::vector<std::string>{"break\r\n", "OK\r\n"}));
  EXPECT_EQ(editor_text(), "OK");
  const double unit = app->core().keyer().timing().uc;
  EXPECT_EQ(u32_to_utf8(decode_letters(port("/dev/ttyFAKE0")->changes_of("RTS"), unit)), "OK");
  expect_editor_matches_buffer();
}

// A logger's macro with speed changes, one datagram per character as CQRLOG sends it: each speed
// request applies from its place in the text, as marks shown there, and the speed field stays.
TEST_F(NetworkTest, ASpeedRequestBetweenTextsTakesEffectAtItsPlace) {
  use_virtual_keying();
  start_net({{"lpm", 100}});  // no port yet: the texts wait
  for (const std::string& d : {std::string("E"), ESC + "2 25", std::string("E"), ESC + "2 20", std::string("E"),
                               ESC + "2 24", std::string("E^")}) {
    send(d);
  }
  const std::string UP1 = u32_to_utf8(SPEED_UP_FINE_MARK), DOWN1 = u32_to_utf8(SPEED_DOWN_FINE_MARK);
  ASSERT_TRUE(editor_shows("E" + UP + UP + UP1 + "E" + DOWN + DOWN + DOWN1 + "E" + UP + UP + "E")) << editor_text();
  EXPECT_EQ(app->settings().get(setting::LPM), 100) << "the marks carry the changes";
  expect_editor_matches_buffer();

  app->change_settings([](SettingsRecord& s) { s.set(setting::PORT, "/dev/ttyFAKE0"); });
  app->apply_ports();
  ASSERT_TRUE(replies_come(1));
  auto els = elements(port("/dev/ttyFAKE0")->changes_of("RTS"));
  ASSERT_EQ(els.size(), 4u);
  // 20, 25, 20 and 24 WPM: units of 60, 48, 60 and 50 ms.
  EXPECT_NEAR(els[0].first, 0.060, 1e-6);
  EXPECT_NEAR(els[1].first, 0.048, 1e-6);
  EXPECT_NEAR(els[2].first, 0.060, 1e-6);
  EXPECT_NEAR(els[3].first, 0.050, 1e-6);
  EXPECT_EQ(app->core().keyer().mark_wpm(), 4);

  // With nothing waiting a request applies at once, as the speed field; the marks of the text
  // before are taken back, so that the next text goes at exactly the speed asked for.
  replies.clear();
  send(ESC + "2 30");
  send("E^");
  ASSERT_TRUE(replies_come(1));
  EXPECT_EQ(app->settings().get(setting::LPM), 150);
  EXPECT_EQ(app->core().keyer().mark_wpm(), 0);
  els = elements(port("/dev/ttyFAKE0")->changes_of("RTS"));
  ASSERT_EQ(els.size(), 5u);
  EXPECT_NEAR(els[4].first, 0.040, 1e-6);
}

// The port label's tooltip tells where network keying listens, for whom, and how many datagrams
// it has dropped from hosts not allowed.
TEST_F(NetworkTest, ThePortTooltipTellsWhoMayKeyAndCountsTheDropped) {
  start_net({{"cwdaemon_listen", "0.0.0.0"}, {"cwdaemon_allow", "192.168.1.0/24 10.0.0.7"}});
  tk()({"event", "generate", StatusBar::port_label, "<Enter>"});
  std::string tip;
  ASSERT_TRUE(pump([&] {
    const std::string kids = tk()({"winfo", "children", StatusBar::port_label}).str();
    const std::size_t at = kids.find(".ks_tip");
    if (at == std::string::npos) return false;
    const std::size_t from = kids.rfind(' ', at) == std::string::npos ? 0 : kids.rfind(' ', at) + 1;
    tip = tk()({kids.substr(from, kids.find(' ', at) - from) + ".text", "cget", "-text"}).str();
    return true;
  }));
  EXPECT_EQ(tip, "Network keying on UDP port " + std::to_string(net_port) +
                     " for loggers on this PC and 192.168.1.0/24 10.0.0.7\n0 datagrams from other hosts dropped");
}

TEST_F(NetworkTest, AFloodIsCappedAndToldOnce) {
  start_net();
  const std::string line(100, 'E');
  for (int i = 0; i < 130; ++i) send(line);
  ASSERT_TRUE(pump([&] { return app->core().keyer().pending() >= NET_TEXT_CAP; }));
  for (int i = 0; i < 10; ++i) send(line);
  send(ESC + "2 30");  // the last request: everything before it has been handled
  ASSERT_TRUE(pump([&] { return app->settings().get(setting::LPM) == 150; }));
  EXPECT_EQ(app->core().keyer().pending(), NET_TEXT_CAP);
  const std::vector<std::string> told = toasts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Network keying: more than 10000 characters wait to be sent.\n"
                     "Text from the network is dropped until they are keyed.");
  expect_editor_matches_buffer();
}

TEST_F(NetworkTest, APortInUseIsToldAndTheProgramGoesOnWithoutNetworkKeying) {
  UdpListener cwdaemon;
  ASSERT_TRUE(cwdaemon.open("127.0.0.1", net_port).ok());
  start_net();
  EXPECT_EQ(app->net_keyer().port(), 0);
  const std::vector<std::string> told = toasts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Network keying: UDP port " + std::to_string(net_port) +
                         " cannot be opened (Address already in use).\n"
                         "Is cwdaemon or another keyer running? Network keying is off.");
  type("ok");
  EXPECT_EQ(editor_text(), "OK");
}

// Tune and PTT by request, bounded and ended by the operator's Esc and Clear as by the logger.
TEST_F(NetworkTest, TuneAndPttEndWithEscClearOrTheLogger) {
  start_net({{"port", "/dev/ttyFAKE0"}, {"ptt_port", "/dev/ttyFAKE1"}});
  const auto key = port("/dev/ttyFAKE0"), ptt = port("/dev/ttyFAKE1");
  auto key_down = [&] { return !key->changes_of("RTS").empty() && key->changes_of("RTS").back().level; };
  auto ptt_on = [&] { return !ptt->changes_of("DTR").empty() && ptt->changes_of("DTR").back().level; };
  const struct {
    const char* name;
    std::string on;
    std::function<void()> end;
    std::function<bool()> line;
  } cases[] = {
      {"tune, ESC c0", ESC + "c5", [&] { send(ESC + "c0"); }, key_down},
      {"tune, ESC 4", ESC + "c5", [&] { send(ESC + "4"); }, key_down},
      {"tune, Esc", ESC + "c5", [&] { press("Escape"); }, key_down},
      {"tune, Clear", ESC + "c5", [&] { app->clear(); }, key_down},
      {"PTT, ESC a0", ESC + "a1", [&] { send(ESC + "a0"); }, ptt_on},
      {"PTT, Esc", ESC + "a1", [&] { press("Escape"); }, ptt_on},
      {"PTT, ESC 4", ESC + "a1", [&] { send(ESC + "4"); }, ptt_on},
  };
  for (const auto& c : cases) {
    send(c.on);
    ASSERT_TRUE(pump(c.line)) << c.name;
    c.end();
    // A tune ended by the logger keeps PTT on for the tail after the key has gone up.
    ASSERT_TRUE(pump([&] { return !key_down() && !ptt_on(); })) << c.name;
  }
}

// A logger's long text breaks into lines as typed text does, its run counted from the start of the
// line it continues, sent or not; the editor stays the queue.
TEST_F(NetworkTest, LongTextFromALoggerBreaksItsLinesAsTypedTextDoes) {
  use_virtual_keying();
  start_net({{"port", "/dev/ttyFAKE0"}, {"lpm", 400}});
  const std::string typed(SOFT_BREAK_CHARS - 50, 'E');
  app->append_text(typed);
  ASSERT_TRUE(pump([&] { return app->core().queue().pending() == 0 && app->core().queue().sent() == typed.size(); }));
  std::string sent;
  for (int i = 0; i < 8; ++i) {
    send("cq de dl1abc ");
    sent += "CQ DE DL1ABC ";
  }
  const std::string expected = u32_to_utf8(break_long_lines(utf8_to_u32(typed + sent), 0));
  ASSERT_NE(expected, typed + sent) << "the text is long enough to break";
  ASSERT_TRUE(editor_shows(expected)) << editor_text();
  expect_editor_matches_buffer();
}

// Every byte value, truncated escapes, huge numbers, NUL in the middle: the program stays, the
// editor stays the keyer's buffer, and an abort leaves key and PTT up.
TEST_F(NetworkTest, HostileDatagramsNeverCrashOrLeaveTheKeyDown) {
  start_net({{"port", "/dev/ttyFAKE0"}, {"ptt_port", "/dev/ttyFAKE1"}, {"lpm", 400}});
  constexpr unsigned kSeed = 1789;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 rng(kSeed);
  const std::string codes = "0234567abcdefgh";
  for (int i = 0; i < 2000; ++i) {
    std::string d(rng() % 280, '\0');
    for (char& c : d) c = static_cast<char>(rng() % 256);
    if (i % 2 == 0 && d.size() >= 2) {
      d[0] = '\x1b';
      d[1] = codes[rng() % codes.size()];
    }
    send(d);
    if (i % 100 == 0) tk().update();
  }
  // UDP drops datagrams when a flood outruns a loaded receiver: the abort and the end marker go
  // again until the marker shows, so that what is judged is the program and not the network.
  bool ended = false;
  for (int attempt = 0; attempt < 10 && !ended; ++attempt) {
    send(ESC + "4");
    send("END");
    ended = pump([&] { return editor_text().ends_with("END"); }, 2.0);
  }
  ASSERT_TRUE(ended);
  app->clear();
  EXPECT_TRUE(tk().alive());
  expect_editor_matches_buffer();
  const auto key = port("/dev/ttyFAKE0")->changes_of("RTS");
  const auto ptt = port("/dev/ttyFAKE1")->changes_of("DTR");
  EXPECT_TRUE(key.empty() || !key.back().level);
  EXPECT_TRUE(ptt.empty() || !ptt.back().level);
}

// A real logger: tlf runs in tmux with its network keyer pointed at Keyspark; its start-up
// requests set the speed, F1 keys its CQ message, PgUp speeds up and Escape aborts.
TEST_F(NetworkTest, TlfKeysItsMessagesThroughKeyspark) {
  if (!TlfSession::available()) GTEST_SKIP() << "tlf or tmux is not installed";
  use_virtual_keying();
  start_net({{"port", "/dev/ttyFAKE0"}, {"lpm", 100}});
  TlfSession tlf("ks" + std::to_string(::getpid()));
  ASSERT_EQ(tlf.start(dir.file("tlf"), net_port), 0);
  // tlf's CWSPEED=24 arrives as a speed request.
  ASSERT_TRUE(pump([&] { return app->settings().get(setting::LPM) == 120; }));

  ASSERT_EQ(tlf.key("F1"), 0);
  const std::string cq = "CQ TEST DE DL1ABC DL1ABC TEST";
  ASSERT_TRUE(pump([&] { return editor_text() == cq && app->core().keyer().pending() == 0 && !app->core().keyer().busy(); }))
      << editor_text();
  const double unit = app->core().keyer().timing().uc;
  EXPECT_EQ(u32_to_utf8(decode_letters(port("/dev/ttyFAKE0")->changes_of("RTS"), unit)), "CQTESTDEDL1ABCDL1ABCTEST");

  // F3 is "++5NN-- TU": the speed marks travel with the text, and 5NN goes 4 WPM faster.
  ASSERT_EQ(tlf.key("F3"), 0);
  const std::string exchange = UP + UP + "5NN" + DOWN + DOWN + " TU";
  ASSERT_TRUE(pump([&] { return editor_text() == cq + exchange && app->core().keyer().pending() == 0; }))
      << editor_text();
  EXPECT_EQ(app->core().keyer().mark_wpm(), 0);

  ASSERT_EQ(tlf.key("PPage"), 0);
  ASSERT_TRUE(pump([&] { return app->settings().get(setting::LPM) == 130; }));
  // tlf's Escape is an abort: the send text goes, as with the Clear button.
  ASSERT_EQ(tlf.key("Escape"), 0);
  ASSERT_TRUE(editor_shows(""));
  EXPECT_FALSE(port("/dev/ttyFAKE0")->changes_of("RTS").back().level);
}

// The same logger keying through a WinKeyer: the chip keys tlf's messages with the speed changes
// in their place, the editor shows them sent as the chip echoes them, and tlf's abort clears it.
TEST_F(NetworkTest, TlfKeysItsMessagesThroughAWinKeyer) {
  if (!TlfSession::available()) GTEST_SKIP() << "tlf or tmux is not installed";
  winkeyer::WinkeyerEmulator chip;
  start_net({{"output", "winkeyer"}, {"winkeyer_port", chip.device()}, {"lpm", 100}});
  ASSERT_TRUE(pump([&] { return app->core().output().ready(); })) << "the chip answered";
  TlfSession tlf("ks" + std::to_string(::getpid()) + "wk");
  ASSERT_EQ(tlf.start(dir.file("tlf"), net_port), 0);
  ASSERT_TRUE(pump([&] { return app->settings().get(setting::LPM) == 120; }));

  ASSERT_EQ(tlf.key("F1"), 0);
  const std::string cq = "CQ TEST DE DL1ABC DL1ABC TEST";
  ASSERT_TRUE(pump([&] { return chip.sent() == cq && app->core().queue().sent() == utf8_to_u32(cq).size(); }, 20))
      << chip.sent();
  EXPECT_EQ(editor_text(), cq);
  EXPECT_EQ(chip.speed(), 24) << "tlf's speed reached the chip";

  auto count = [&](std::uint8_t code) {
    const auto c = chip.commands();
    return std::count_if(c.begin(), c.end(), [code](const winkeyer::HostItem& i) { return i.code == code; });
  };
  // F3 is "++5NN-- TU": 5NN goes as a buffered speed change, and the speed returns after it.
  ASSERT_EQ(tlf.key("F3"), 0);
  ASSERT_TRUE(pump([&] { return chip.sent() == cq + "5NN TU"; }, 20)) << chip.sent();
  EXPECT_GE(count(0x1C), 1) << "a buffered speed change";
  EXPECT_GE(count(0x1E), 1) << "and its end";

  // tlf's Escape is an abort: the chip's buffer is cleared, the send text goes.
  ASSERT_EQ(tlf.key("F1"), 0);
  ASSERT_TRUE(pump([&] { return chip.sent().size() > cq.size() + 6; }, 20));
  const auto clears = count(0x0A);
  ASSERT_EQ(tlf.key("Escape"), 0);
  ASSERT_TRUE(editor_shows(""));
  EXPECT_TRUE(pump([&] { return count(0x0A) > clears; })) << "the chip's buffer cleared";
}

}  // namespace
}  // namespace keyspark::testing
