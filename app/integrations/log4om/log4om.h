// The "Log" command's link to Log4OM: one SetCallsign request over UDP and its reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"

namespace keyspark {

/// Outcome of one request: ok is true (confirmed), false (refused) or none (no answer);
/// err is the network error that ended it, if any (ok is then none).
struct L4oResult {
  std::optional<bool> ok;
  std::optional<std::string> err;
};

/// A toast's text and whether it is shown in the error style.
struct ToastText {
  std::string text;
  bool error = true;
};

inline constexpr double L4O_TIMEOUT = 1.0;

/// The request datagram's text for message id `mid` and callsign `call`.
std::string l4o_request(std::string_view mid, std::string_view call);

/// What a datagram says about request `mid`: none when it is not a reply to it,
/// otherwise whether Log4OM confirmed.
std::optional<bool> l4o_reply_verdict(std::string_view datagram, std::string_view mid);

/// Sends SetCallsign for `call` to Log4OM at host:port and waits up to `timeout` seconds for
/// the reply that carries its message id. Blocks; run it off the user-interface thread.
L4oResult l4o_set_callsign(const std::string& host, int port, std::string_view call,
                           double timeout = L4O_TIMEOUT);

/// Body of the background thread of one "Log" command: makes the request and posts
/// ev::Logged{call, ok, err} to `events`. Touches nothing else.
void l4o_worker(EventQueue& events, std::string call, std::string host, int port);

/// Runs `body` on a new thread that does not keep the process alive; throws std::system_error
/// when the system cannot create one.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

/// Starts `l4o_worker` on a detached thread that shares ownership of the queue, so the queue
/// outlives a window closed while the request is under way. Never throws: when no thread can be
/// started, ev::Logged{call, none, err} is posted at once.
void start_l4o_worker(std::shared_ptr<EventQueue> events, std::string call, std::string host, int port,
                      const ThreadStarter& start_thread = start_detached_thread);

/// The toast for a "logged" event; `log_rc_port` is the setting as it is when the toast shows.
ToastText logged_toast(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err,
                       long long log_rc_port);

}  // namespace keyspark
