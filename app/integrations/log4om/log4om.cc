#include "integrations/log4om/log4om.h"

#include <cassert>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "settings/text_rules.h"
#include "net/udp_socket.h"

namespace keyspark {

namespace {

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_word(char32_t c) {
  // Letters of every script count as word characters; among ASCII only letters, digits and '_'.
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
  return !is_space(c) && c != 0xFFFD;
}

bool starts_with_ci(std::u32string_view s, std::size_t at, std::u32string_view tag) {
  if (s.size() - at < tag.size()) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    char32_t c = s[at + k];
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    if (c != tag[k]) return false;
  }
  return true;
}

/// The word of the first "<Done> word </Done>" in `s`, any letter case, blanks allowed around it.
std::optional<std::u32string> done_word(std::u32string_view s) {
  static constexpr std::u32string_view kOpen = U"<done>", kClose = U"</done>";
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (!starts_with_ci(s, at, kOpen)) continue;
    std::size_t i = at + kOpen.size();
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t w = i;
    while (i < s.size() && is_word(s[i])) ++i;
    if (i == w) continue;
    const std::size_t w_end = i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (starts_with_ci(s, i, kClose)) return std::u32string(s.substr(w, w_end - w));
  }
  return std::nullopt;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string l4o_request(std::string_view mid, std::string_view call) {
  return "<RemoteControlRequest><MessageId>" + std::string(mid) +
         "</MessageId><RemoteControlMessage>SetCallsign</RemoteControlMessage><Callsign>" + xml_escape(call) +
         "</Callsign></RemoteControlRequest>";
}

std::optional<bool> l4o_reply_verdict(std::string_view datagram, std::string_view mid) {
  const std::u32string text = utf8_to_u32(datagram);  // undecodable bytes become U+FFFD
  // The id is hexadecimal digits and hyphens, so upper-casing ASCII is enough to compare.
  if (ascii_upper(u32_to_utf8(text)).find(ascii_upper(mid)) == std::string::npos) return std::nullopt;
  const std::optional<std::u32string> word = done_word(text);
  return word && word->size() == 4 && starts_with_ci(*word, 0, U"true");
}

L4oResult l4o_set_callsign(const std::string& host, int port, std::string_view call, double timeout) {
  assert(timeout > 0);
  using Clock = std::chrono::steady_clock;
  const std::string mid = new_message_id();
  const std::string request = l4o_request(mid, call);

  UdpSocket sock;  // closed on every return below
  if (const Status s = sock.open(timeout); !s) return {std::nullopt, s.error()};
  if (const Status s = sock.send_to(host, port, request); !s) return {std::nullopt, s.error()};

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  while (Clock::now() < end) {
    const Result<std::optional<std::string>> r = sock.receive();
    if (!r) return {std::nullopt, r.error()};
    if (!*r) return {};  // timed out
    // A late reply to an earlier request carries another id and is skipped.
    if (const std::optional<bool> verdict = l4o_reply_verdict(**r, mid)) return {verdict, std::nullopt};
  }
  return {};
}

void l4o_worker(EventQueue& events, std::string call, std::string host, int port) {
  L4oResult r = l4o_set_callsign(host, port, call);
  events.put(ev::Logged{std::move(call), r.ok, std::move(r.err)});
}

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

void start_l4o_worker(std::shared_ptr<EventQueue> events, std::string call, std::string host, int port,
                      const ThreadStarter& start_thread) {
  // The thread takes copies, so the queue and the call are still here when it cannot start.
  try {
    start_thread([events, call, host = std::move(host), port]() mutable {
      l4o_worker(*events, std::move(call), std::move(host), port);
    });
  } catch (const std::system_error& e) {
    // Reported through the same event as a network error, so the window shows the same toast.
    events->put(ev::Logged{std::move(call), std::nullopt, std::string("cannot start the request: ") + e.what()});
  }
}

ToastText logged_toast(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err,
                       long long log_rc_port) {
  if (err) return {"Log4OM: could not send the call:\n" + short_error(*err), true};
  if (!ok)
    return {"Log4OM did not answer.\nIs Log4OM running, remote control on port " + std::to_string(log_rc_port) + "?",
            true};
  if (*ok) return {std::string(call) + " sent to Log4OM", false};
  return {"Log4OM refused " + std::string(call) + ":\na callsign typed by hand in Log4OM is kept - clear it there.",
          true};
}

}  // namespace keyspark
