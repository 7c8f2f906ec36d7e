#include "inputs/net_keyer.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/text.h"

namespace keyspark {

NetKeyer::NetKeyer(NetKeyerHost& host, std::function<void()> wake, std::function<void()> stop_now)
    : host_(host), wake_(std::move(wake)), stop_now_(std::move(stop_now)) {}

NetKeyer::~NetKeyer() { (void)_stop(); }

Status NetKeyer::configure(const NetConfig& config) {
  if (config.enabled == enabled_ && (!config.enabled || config == config_)) return {};
  // What has come in is carried out first: an abort the keyer has already acted on must reach
  // the host too.
  poll();
  // An abort that came in after that has held the keyer: the host must still clear it.
  if (_stop()) host_.net_abort();
  enabled_ = false;
  if (weight_ || lead_ms_) {
    weight_.reset();
    lead_ms_.reset();
    host_.net_shape(weight_, lead_ms_);
  }
  if (!config.enabled) return {};
  auto listener = std::make_shared<UdpListener>();
  if (const Status opened = listener->open(config.listen, config.port); !opened) {
    return Failure{"Network keying: UDP port " + std::to_string(config.port) + " cannot be opened (" +
                   opened.error() + ").\nIs cwdaemon or another keyer running? Network keying is off."};
  }
  listener_ = listener;
  enabled_ = true;
  config_ = config;
  port_ = listener->port();
  thread_ = std::thread([this, listener, config] { _receive(*listener, config); });
  return {};
}

bool NetKeyer::_stop() {
  if (listener_) {
    listener_->wake();
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }
  port_ = 0;
  _drop_replies();
  echo_.reset();
  std::lock_guard<std::mutex> g(mu_);
  const bool aborted = std::any_of(queue_.begin(), queue_.end(), [](const Incoming& in) {
    return std::holds_alternative<cwdaemon::Abort>(in.request);
  });
  queue_.clear();
  return aborted;
}

bool NetKeyer::_allowed(const UdpPeer& from, const NetConfig& config) const {
  // Bound to this PC's address, nothing else can reach the socket; checked anyway. This PC's own
  // programs may always key, also when they send to its network address.
  if (from.loopback() || config.allow.allows(from.address)) return true;
  return config.listen != "127.0.0.1" && UdpListener::is_own_address(from.address);
}

void NetKeyer::_receive(UdpListener& listener, const NetConfig& config) {
  while (std::optional<Datagram> d = listener.receive()) {
    if (!_allowed(d->from, config)) {
      ++refused_;
      continue;
    }
    std::optional<cwdaemon::Request> request = cwdaemon::parse_request(d->bytes);
    if (!request) continue;
    // The key goes up now, not once the GUI thread gets round to it: no element starts after this.
    if (std::holds_alternative<cwdaemon::Abort>(*request) && stop_now_) stop_now_();
    _queue(Incoming{std::move(*request), d->from});
    if (wake_) wake_();
  }
}

void NetKeyer::_queue(Incoming in) {
  std::lock_guard<std::mutex> g(mu_);
  if (std::holds_alternative<cwdaemon::Abort>(in.request)) {
    // The keyer is held from now until the host has carried the abort out, so the abort must
    // reach it, whatever the flood: beyond the cap too, but one for a run of them.
    for (Incoming& earlier : queue_)
      if (std::holds_alternative<cwdaemon::Text>(earlier.request)) earlier.cut = true;
    if (queue_.empty() || !std::holds_alternative<cwdaemon::Abort>(queue_.back().request)) queue_.push_back(std::move(in));
    return;
  }
  if (queue_.size() >= NET_QUEUE_CAP) {
    queue_overflow_ = true;
    return;
  }
  queue_.push_back(std::move(in));
}

void NetKeyer::_send(const UdpPeer& to, const std::string& bytes) {
  // A reply that cannot go (the logger has gone) concerns nobody else.
  if (listener_) (void)listener_->send_to(to, bytes);
}

void NetKeyer::_drop_replies() {
  for (const Reply& r : replies_) host_.net_forget(r.place);
  replies_.clear();
}

void NetKeyer::poll() {
  std::deque<Incoming> batch;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    batch.swap(queue_);
    overflow = queue_overflow_;
    queue_overflow_ = false;
  }
  if (flood_told_ && host_.net_pending() < NET_TEXT_CAP / 2) flood_told_ = false;
  auto flooded = [this] {
    if (flood_told_) return;
    flood_told_ = true;
    host_.net_toast("Network keying: more than " + std::to_string(NET_TEXT_CAP) +
                    " characters wait to be sent.\nText from the network is dropped until they are keyed.");
  };
  if (overflow) flooded();

  // Consecutive texts go into the send text as one: a logger that sends a character per datagram
  // costs one edit per poll, not one per datagram.
  std::string run;
  std::size_t pending = host_.net_pending();
  auto flush = [&] {
    if (run.empty()) return;
    host_.net_append(run);
    run.clear();
  };
  for (Incoming& in : batch) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, cwdaemon::Text>) {
            if (in.cut) {
              // Aborted before it was keyed; its reply waits for the abort's "break".
            } else if (pending + r.text.size() > NET_TEXT_CAP) {
              flooded();
              return;
            } else {
              pending += r.text.size();
              run += r.text;
            }
            if (!r.reply && !echo_) return;
            flush();
            const std::uint64_t place = host_.net_place();
            if (r.reply) replies_.push_back(Reply{place, in.from, *r.reply + "\r\n"});
            if (echo_) {
              replies_.push_back(Reply{r.reply ? host_.net_place() : place, echo_->to, echo_->bytes});
              echo_.reset();
            }
          } else {
            flush();
            if constexpr (std::is_same_v<R, cwdaemon::Reset>) {
              _drop_replies();
              echo_.reset();
              // cwdaemon's reset puts its settings back: here the operator's own.
              if (weight_ || lead_ms_) {
                weight_.reset();
                lead_ms_.reset();
                host_.net_shape(weight_, lead_ms_);
              }
            } else if constexpr (std::is_same_v<R, cwdaemon::Speed>) {
              _speed(std::clamp(r.wpm, 5, 80));
              pending = host_.net_pending();
            } else if constexpr (std::is_same_v<R, cwdaemon::Abort>) {
              host_.net_abort();
              pending = host_.net_pending();
            } else if constexpr (std::is_same_v<R, cwdaemon::Ptt>) {
              host_.net_ptt(r.on);
            } else if constexpr (std::is_same_v<R, cwdaemon::Tune>) {
              host_.net_tune(r.seconds);
            } else if constexpr (std::is_same_v<R, cwdaemon::Echo>) {
              echo_ = Reply{0, in.from, "h" + r.text + "\r\n"};
            } else if constexpr (std::is_same_v<R, cwdaemon::Weight>) {
              // -50 ... 50 around the standard: 25 ... 75 % of Keyspark's weight.
              weight_ = 50 + r.value / 2;
              host_.net_shape(weight_, lead_ms_);
            } else if constexpr (std::is_same_v<R, cwdaemon::PttDelay>) {
              lead_ms_ = r.ms;
              host_.net_shape(weight_, lead_ms_);
            }
          }
        },
        in.request);
  }
  flush();

  // In order: a logger waiting for two replies gets them in the order it asked.
  std::size_t done = 0;
  while (done < replies_.size() && host_.net_keyed(replies_[done].place)) {
    _send(replies_[done].to, replies_[done].bytes);
    host_.net_forget(replies_[done].place);
    ++done;
  }
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(done));
}

void NetKeyer::_speed(int wpm) {
  const int marks = host_.net_mark_wpm();
  const std::size_t pending = host_.net_pending();
  if (pending == 0) {
    host_.net_speed_wpm(wpm);
    // Marks keyed earlier still move the speed: the marks that take it back go first, keying nothing.
    if (marks != 0) host_.net_append(cwdaemon::speed_marks(-marks));
    return;
  }
  // Text waits: the speed changes where the request stands, after that text, as cwdaemon keys it.
  // The marks move it from the speed in force there, to the nearest whole WPM.
  const double there = static_cast<double>(host_.net_lpm()) / 5.0 + marks;
  const std::string change = cwdaemon::speed_marks(static_cast<int>(std::lround(wpm - there)));
  if (pending + utf8_to_u32(change).size() > NET_TEXT_CAP) {
    // No room left in a flooded text: at once, as the speed field would.
    host_.net_speed_wpm(wpm);
  } else if (!change.empty()) {
    host_.net_append(change);
  }
}

void NetKeyer::cleared() {
  for (const Reply& r : replies_) {
    _send(r.to, "break\r\n");
    host_.net_forget(r.place);
  }
  replies_.clear();
}

}  // namespace keyspark
