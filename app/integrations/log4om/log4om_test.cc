#include "integrations/log4om/log4om.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <system_error>

#include "macros/qso_actions.h"
#include "settings/text_rules.h"
#include "settings/test_support.h"
#include "settings/udp_responder.h"

namespace keyspark {
namespace {

using testing::UdpResponder;

// Short, so that the cases that wait for nothing stay quick.
constexpr double kTimeout = 0.4;

std::string message_id(const std::string& request) {
  std::smatch m;
  if (!std::regex_search(request, m, std::regex("<MessageId>([^<]*)</MessageId>"))) return "";
  return m[1];
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reply(const std::string& mid, const std::string& tail) {
  return "<RemoteControlResponse><MessageId>" + mid + "</MessageId>" + tail + "</RemoteControlResponse>";
}

TEST(Log4om, RequestIsExactWithAFreshUpperCaseVersion4Id) {
  UdpResponder log4om([](const std::string& req) { return std::vector<std::string>{reply(message_id(req), "<Done>true</Done>")}; });
  ASSERT_EQ(l4o_set_callsign("127.0.0.1", log4om.port(), "OE1ABC/P", kTimeout).ok, true);
  ASSERT_EQ(l4o_set_callsign("localhost", log4om.port(), "A&B<C>", kTimeout).ok, true);

  const std::vector<std::string> reqs = log4om.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::regex v4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (const std::string& r : reqs) EXPECT_TRUE(std::regex_match(message_id(r), v4)) << r;
  EXPECT_NE(message_id(reqs[0]), message_id(reqs[1]));
  EXPECT_EQ(reqs[0], "<RemoteControlRequest><MessageId>" + message_id(reqs[0]) +
                         "</MessageId><RemoteControlMessage>SetCallsign</RemoteControlMessage>"
                         "<Callsign>OE1ABC/P</Callsign></RemoteControlRequest>");
  EXPECT_EQ(reqs[1], "<RemoteControlRequest><MessageId>" + message_id(reqs[1]) +
                         "</MessageId><RemoteControlMessage>SetCallsign</RemoteControlMessage>"
                         "<Callsign>A&amp;B&lt;C&gt;</Callsign></RemoteControlRequest>");
}

/// How the stand-in answers a request with id `mid`, and the result the request must have.
struct ReplyCase {
  const char* name;
  std::function<std::vector<std::string>(const std::string& mid)> answer;
  std::optional<bool> ok;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreMatchedByMessageId) {
  UdpResponder log4om([](const std::string& req) { return GetParam().answer(message_id(req)); });
  const L4oResult r = l4o_set_callsign("127.0.0.1", log4om.port(), "DL1XY", kTimeout);
  EXPECT_EQ(r.ok, GetParam().ok);
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(log4om.requests().size(), 1u);
}

using Answers = std::vector<std::string>;
const std::string kOtherId = "0B1C2D3E-4F50-4A6B-8C7D-8E9FA0B1C2D3";

INSTANTIATE_TEST_SUITE_P(
    Log4om, Replies,
    ::testing::Values(
        ReplyCase{"confirmed", [](const std::string& mid) { return Answers{reply(mid, "<Done>true</Done>")}; }, true},
        ReplyCase{"confirmed_lower_case_tag_blanks",
                  [](const std::string& mid) { return Answers{reply(mid, "<done> TRUE </done>")}; }, true},
        ReplyCase{"lower_case_id_accepted",
                  [](const std::string& mid) { return Answers{reply(lower(mid), "<Done>True</Done>")}; }, true},
        ReplyCase{"refused", [](const std::string& mid) { return Answers{reply(mid, "<Done>false</Done>")}; }, false},
        ReplyCase{"no_done_is_refused",
                  [](const std::string& mid) { return Answers{reply(mid, "<Error>busy</Error>")}; }, false},
        ReplyCase{"first_done_counts",
                  [](const std::string& mid) { return Answers{reply(mid, "<Done>no</Done><Done>true</Done>")}; },
                  false},
        ReplyCase{"undecodable_bytes_tolerated",
                  [](const std::string& mid) { return Answers{"\xff\xfe" + reply(mid, "<Done>true</Done>\xc3")}; },
                  true},
        ReplyCase{"other_id_skipped_then_ours",
                  [](const std::string& mid) {
                    return Answers{reply(kOtherId, "<Done>false</Done>"), reply(mid, "<Done>true</Done>")};
                  },
                  true},
        ReplyCase{"other_id_only_is_no_answer",
                  [](const std::string&) { return Answers{reply(kOtherId, "<Done>true</Done>")}; }, std::nullopt},
        ReplyCase{"silence_is_no_answer", [](const std::string&) { return Answers{}; }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

/// Destinations the system refuses at once, without asking a name server or the network: the
/// broadcast address needs a permission the socket never asks for, and nothing listens on port 0.
struct Unsendable {
  const char* name;
  const char* host;
  int port;
};
const Unsendable kUnsendable[] = {{"broadcast", "255.255.255.255", 2241}, {"port_zero", "127.0.0.1", 0}};
const char* const kRefusedHost = "255.255.255.255";

TEST(Log4om, DestinationTheSystemRefusesIsAnError) {
  for (const Unsendable& c : kUnsendable) {
    const L4oResult r = l4o_set_callsign(c.host, c.port, "DL1XY", kTimeout);
    EXPECT_EQ(r.ok, std::nullopt) << c.name;
    ASSERT_TRUE(r.err.has_value()) << c.name;
    EXPECT_FALSE(r.err->empty()) << c.name;
  }
}

TEST(Log4om, SocketIsClosedOnEveryPath) {
  UdpResponder log4om([](const std::string& req) {
    if (req.find("<Callsign>QUIET</Callsign>") != std::string::npos) return Answers{};
    return Answers{reply(message_id(req), "<Done>true</Done>")};
  });
  const std::size_t before = testing::open_handles();
  EXPECT_EQ(l4o_set_callsign("127.0.0.1", log4om.port(), "DL1XY", kTimeout).ok, true);
  EXPECT_EQ(l4o_set_callsign("127.0.0.1", log4om.port(), "QUIET", kTimeout).ok, std::nullopt);
  EXPECT_TRUE(l4o_set_callsign(kRefusedHost, 2241, "DL1XY", kTimeout).err.has_value());
  EXPECT_EQ(testing::open_handles(), before);
}

/// Records what the "Log" command asks of the window.
class LogWindow : public QsoWindow {
 public:
  QsoValues entries;
  std::vector<std::string> calls;
  QsoValues qso_values() const override { return entries; }
  void set_qso_entry(std::string_view, std::string_view) override {}
  void clear_qso_entries() override {}
  std::optional<std::string> clipboard_text() override { return std::nullopt; }
  void append_text(std::string_view) override {}
  bool held() const override { return false; }
  void resume() override {}
  void focus_text() override { calls.emplace_back("focus"); }
  void bell() override {}
  void save_soon() override {}
  void update_status() override {}
  void toast(std::string_view text, bool error) override {
    calls.push_back(std::string(error ? "error " : "toast ") + std::string(text));
  }
};

TEST(LogCommand, ReturnsAtOnceAndPostsTheOutcome) {
  // The reply is held back until the command has returned: a command that waited for the
  // network would see no answer and report none instead of true.
  UdpResponder log4om([](const std::string& req) { return Answers{reply(message_id(req), "<Done>true</Done>")}; },
                      /*gate_open=*/false);
  LogWindow win;
  win.entries["call"] = "oe1abc";
  SettingsRecord settings;
  settings.set(setting::LOG_RC_PORT, log4om.port());
  auto events = std::make_shared<EventQueue>();
  QsoActions actions(win, settings, events);

  actions.log_qso();
  EXPECT_EQ(win.calls, (std::vector<std::string>{"focus"}));
  log4om.release();

  const std::optional<Event> e = events->get(10.0);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(std::holds_alternative<ev::Logged>(*e));
  const auto& logged = std::get<ev::Logged>(*e);
  EXPECT_EQ(logged.call, "OE1ABC");
  EXPECT_EQ(logged.ok, true);
  EXPECT_EQ(logged.err, std::nullopt);
  ASSERT_EQ(log4om.requests().size(), 1u);
  EXPECT_NE(log4om.requests()[0].find("<Callsign>OE1ABC</Callsign>"), std::string::npos);

  actions._logged(logged.call, logged.ok, logged.err);
  EXPECT_EQ(win.calls.back(), "toast OE1ABC sent to Log4OM");
}

TEST(LogCommand, NetworkErrorArrivesAsEvent) {
  LogWindow win;
  win.entries["call"] = "DL1XY";
  SettingsRecord settings;
  ASSERT_TRUE(settings.set(setting::LOG_HOST, kRefusedHost));
  auto events = std::make_shared<EventQueue>();
  QsoActions actions(win, settings, events);
  actions.log_qso();
  const std::optional<Event> e = events->get(30.0);
  ASSERT_TRUE(e.has_value());
  const auto& logged = std::get<ev::Logged>(*e);
  EXPECT_EQ(logged.call, "DL1XY");
  EXPECT_EQ(logged.ok, std::nullopt);
  EXPECT_TRUE(logged.err.has_value());
}

TEST(LogCommand, ThreadThatCannotStartIsReportedLikeANetworkError) {
  LogWindow win;
  win.entries["call"] = "dl1xy";
  SettingsRecord settings;
  auto events = std::make_shared<EventQueue>();
  QsoActions actions(win, settings, events, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });

  EXPECT_NO_THROW(actions.log_qso());
  EXPECT_EQ(win.calls, (std::vector<std::string>{"focus"}));

  const std::optional<Event> e = events->get_nowait();
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(std::holds_alternative<ev::Logged>(*e));
  const auto& logged = std::get<ev::Logged>(*e);
  EXPECT_EQ(logged.call, "DL1XY");
  EXPECT_EQ(logged.ok, std::nullopt);
  ASSERT_TRUE(logged.err.has_value());
  const std::string system_text = std::make_error_code(std::errc::resource_unavailable_try_again).message();
  EXPECT_NE(logged.err->find(system_text), std::string::npos) << *logged.err;

  actions._logged(logged.call, logged.ok, logged.err);
  EXPECT_EQ(win.calls.back(), "error Log4OM: could not send the call:\n" + short_error(*logged.err));
}

TEST(LogCommand, OutcomeToasts) {
  const std::string long_err(130, 'e');
  struct Case {
    std::optional<bool> ok;
    std::optional<std::string> err;
    std::string text;
    bool error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Name or service not known", "Log4OM: could not send the call:\nName or service not known", true},
      {true, long_err, "Log4OM: could not send the call:\n" + std::string(117, 'e') + "...", true},
      {std::nullopt, std::nullopt, "Log4OM did not answer.\nIs Log4OM running, remote control on port 2300?", true},
      {true, std::nullopt, "DL1XY sent to Log4OM", false},
      {false, std::nullopt,
       "Log4OM refused DL1XY:\na callsign typed by hand in Log4OM is kept - clear it there.", true},
  };
  for (const Case& c : cases) {
    const ToastText t = logged_toast("DL1XY", c.ok, c.err, 2300);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.error, c.error) << c.text;
  }
  EXPECT_EQ(short_error(std::string(119, 'x')), std::string(119, 'x'));
  EXPECT_EQ(short_error(std::string(120, 'x')), std::string(117, 'x') + "...");
}

TEST(LogCommand, NoAnswerToastNamesThePortSetWhenShown) {
  LogWindow win;
  SettingsRecord settings;
  QsoActions actions(win, settings, std::make_shared<EventQueue>());
  settings.set(setting::LOG_RC_PORT, 2250);
  actions._logged("DL1XY", std::nullopt, std::nullopt);
  EXPECT_EQ(win.calls, (std::vector<std::string>{
                           "error Log4OM did not answer.\nIs Log4OM running, remote control on port 2250?"}));
}

}  // namespace
}  // namespace keyspark
