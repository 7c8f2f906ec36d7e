// Network keying: loggers send their CW text and requests in the cwdaemon protocol over UDP, and
// Keyspark keys them like anything typed. A receiving thread reads, checks and parses datagrams;
// what they ask for is carried out on the GUI thread, through the host, in arrival order. Only an
// abort acts at once on the receiving thread as well: the key must not wait for the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "inputs/allow_list.h"
#include "inputs/cwdaemon_protocol.h"
#include "net/udp_listener.h"

namespace keyspark {

/// The most characters of unsent text that network text may bring the send text to; beyond it
/// text from the network is dropped.
inline constexpr std::size_t NET_TEXT_CAP = 10000;
/// The most requests waiting for the GUI thread; a flood beyond it is dropped on arrival.
inline constexpr std::size_t NET_QUEUE_CAP = 4096;

/// What network keying does through the program around it; called on the GUI thread only.
class NetKeyerHost {
 public:
  /// Appends `text` at the end of the send text as if typed.
  virtual void net_append(const std::string& text) = 0;
  /// A place at the end of the send text that stays behind the text before it through later edits.
  virtual std::uint64_t net_place() = 0;
  /// Whether everything before the place has been keyed.
  virtual bool net_keyed(std::uint64_t place) = 0;
  virtual void net_forget(std::uint64_t place) = 0;
  /// Characters not yet keyed.
  virtual std::size_t net_pending() const = 0;
  /// The speed as the speed control sets it (shown and saved); within Keyspark's range.
  virtual void net_speed_wpm(int wpm) = 0;
  /// The operator's speed, in letters per minute.
  virtual long long net_lpm() const = 0;
  /// How many WPM the speed marks of the send text (all of it since the last Clear) move the speed
  /// by, once they have all been keyed.
  virtual int net_mark_wpm() = 0;
  /// As the Clear button: key up, PTT off, the unsent text gone. The keyer has been put on hold
  /// already, the moment the abort came in.
  virtual void net_abort() = 0;
  virtual void net_ptt(bool on) = 0;
  /// Key down for `seconds`, 0 ends it.
  virtual void net_tune(int seconds) = 0;
  /// The logger's weight (percent) and PTT lead (ms) while it keys, over the operator's own; none:
  /// the operator's again.
  virtual void net_shape(std::optional<int> weight_percent, std::optional<int> lead_ms) = 0;
  virtual void net_toast(const std::string& message) = 0;

 protected:
  ~NetKeyerHost() = default;
};

/// What the network keyer listens on and whom it hears.
struct NetConfig {
  bool enabled = false;
  /// The address bound: "127.0.0.1" (this PC only) or "0.0.0.0" (all networks).
  std::string listen = "127.0.0.1";
  int port = cwdaemon::DEFAULT_PORT;
  /// Other PCs that may key besides this one; anyone else's datagrams are dropped unanswered.
  AllowList allow;
  friend bool operator==(const NetConfig&, const NetConfig&) = default;
};

class NetKeyer {
 public:
  /// `wake` is called from the receiving thread when requests wait; it should make the GUI thread
  /// call poll() soon. `stop_now` is called from the receiving thread the moment an abort comes
  /// in, before the GUI thread hears of it: it must put key and PTT up and take no further
  /// character (the keyer's hold), from any thread.
  NetKeyer(NetKeyerHost& host, std::function<void()> wake, std::function<void()> stop_now = {});
  ~NetKeyer();
  NetKeyer(const NetKeyer&) = delete;
  NetKeyer& operator=(const NetKeyer&) = delete;

  /// Listens as the settings say, or stops listening; a port that cannot be opened is the error.
  /// Unchanged settings change nothing.
  Status configure(const NetConfig& config);
  /// The port listened on; 0 when not listening.
  int port() const { return port_; }
  /// Datagrams dropped since the program started because they came from a host not allowed.
  std::uint64_t refused() const { return refused_.load(); }

  /// On the GUI thread: carries out the requests received, then sends the replies whose text has
  /// been keyed.
  void poll();
  /// The send text was cleared: each reply still waiting is answered "break".
  void cleared();

 private:
  struct Incoming {
    cwdaemon::Request request;
    UdpPeer from;
    /// A text that came before an abort which the receiving thread has carried out already: it is
    /// not keyed, and a reply it asked for is answered "break" with the others.
    bool cut = false;
  };
  struct Reply {
    std::uint64_t place;
    UdpPeer to;
    std::string bytes;
  };

  /// Stops listening and forgets what waits; true when an abort was among it.
  bool _stop();
  void _receive(UdpListener& listener, const NetConfig& config);
  bool _allowed(const UdpPeer& from, const NetConfig& config) const;
  /// Queues what arrived; an abort is always queued and cuts the texts before it.
  void _queue(Incoming in);
  /// A speed request at the end of the send text: at once when nothing waits, else as marks.
  void _speed(int wpm);
  void _send(const UdpPeer& to, const std::string& bytes);
  void _drop_replies();

  NetKeyerHost& host_;
  std::function<void()> wake_;
  std::function<void()> stop_now_;
  std::shared_ptr<UdpListener> listener_;
  std::thread thread_;
  int port_ = 0;
  bool enabled_ = false;
  NetConfig config_;
  std::atomic<std::uint64_t> refused_{0};

  std::mutex mu_;
  std::deque<Incoming> queue_;  // guarded by mu_
  bool queue_overflow_ = false;  // guarded by mu_

  // GUI thread only.
  std::vector<Reply> replies_;
  std::optional<Reply> echo_;  // place unused until the next text arrives
  bool flood_told_ = false;
  std::optional<int> weight_;   // the logger's, in percent
  std::optional<int> lead_ms_;  // the logger's PTT lead
};

}  // namespace keyspark
