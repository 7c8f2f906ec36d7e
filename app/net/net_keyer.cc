#include "net/net_keyer.h"

#include <algorithm>
#include <type_traits>

namespace keyspark {

NetKeyer::NetKeyer(NetKeyerHost& host, std::function<void()> wake) : host_(host), wake_(std::move(wake)) {}

NetKeyer::~NetKeyer() { _stop(); }

Status NetKeyer::configure(bool enabled, const std::string& listen, int port) {
  if (enabled == enabled_ && listen == listen_ && (port == port_ || !enabled)) return {};
  _stop();
  enabled_ = false;
  if (!enabled) return {};
  auto listener = std::make_shared<UdpListener>();
  if (const Status opened = listener->open(listen, port); !opened) {
    return Failure{"Network keying: UDP port " + std::to_string(port) + " cannot be opened (" + opened.error() +
                   ").\nIs cwdaemon or another keyer running? Network keying is off."};
  }
  listener_ = listener;
  enabled_ = true;
  listen_ = listen;
  port_ = listener->port();
  // Bound to this PC's address, nothing else can reach the socket; checked anyway, so that only
  // "all networks" ever serves another machine.
  const bool local_only = listen != "0.0.0.0";
  thread_ = std::thread([this, listener, local_only] { _receive(*listener, local_only); });
  return {};
}

void NetKeyer::_stop() {
  if (listener_) {
    listener_->wake();
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }
  port_ = 0;
  _drop_replies();
  echo_.reset();
  std::lock_guard<std::mutex> g(mu_);
  queue_.clear();
}

void NetKeyer::_receive(UdpListener& listener, bool local_only) {
  while (std::optional<Datagram> d = listener.receive()) {
    if (local_only && !d->from.loopback()) continue;
    std::optional<cwdaemon::Request> request = cwdaemon::parse_request(d->bytes);
    if (!request) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (queue_.size() >= NET_QUEUE_CAP) {
        queue_overflow_ = true;
        continue;
      }
      queue_.push_back(Incoming{std::move(*request), d->from});
    }
    if (wake_) wake_();
  }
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
            if (pending + r.text.size() > NET_TEXT_CAP) {
              flooded();
              return;
            }
            pending += r.text.size();
            run += r.text;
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
            } else if constexpr (std::is_same_v<R, cwdaemon::Speed>) {
              host_.net_speed_wpm(std::clamp(r.wpm, 5, 80));
            } else if constexpr (std::is_same_v<R, cwdaemon::Abort>) {
              host_.net_abort();
              pending = host_.net_pending();
            } else if constexpr (std::is_same_v<R, cwdaemon::Ptt>) {
              host_.net_ptt(r.on);
            } else if constexpr (std::is_same_v<R, cwdaemon::Tune>) {
              host_.net_tune(r.seconds);
            } else if constexpr (std::is_same_v<R, cwdaemon::Echo>) {
              echo_ = Reply{0, in.from, "h" + r.text + "\r\n"};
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

void NetKeyer::cleared() {
  for (const Reply& r : replies_) {
    _send(r.to, "break\r\n");
    host_.net_forget(r.place);
  }
  replies_.clear();
}

}  // namespace keyspark
