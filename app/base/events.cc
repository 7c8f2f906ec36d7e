#include "base/events.h"

#include <chrono>

namespace keyspark {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

const char* event_kind(const Event& e) {
  return std::visit(Overload{[](const ev::State&) { return "state"; }, [](const ev::Start&) { return "start"; },
                             [](const ev::Sent&) { return "sent"; }, [](const ev::Back&) { return "back"; },
                             [](const ev::Timeout&) { return "timeout"; }, [](const ev::Error&) { return "error"; },
                             [](const ev::DeviceSpeed&) { return "device_speed"; },
                             [](const ev::Logged&) { return "logged"; }},
                    e);
}

void EventQueue::put(Event e) {
  {
    std::lock_guard<PiMutex> g(mu_);
    q_.push_back(std::move(e));
  }
  ready_.set();
  if (notify_) notify_();
}

std::optional<Event> EventQueue::get_nowait() {
  std::lock_guard<PiMutex> g(mu_);
  if (q_.empty()) {
    // Cleared under the lock: a put() after this sets it again, so no event is slept through.
    ready_.clear();
    return std::nullopt;
  }
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<Event> EventQueue::get(double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    if (auto e = get_nowait()) return e;
    const double rem = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (rem <= 0) return std::nullopt;
    ready_.wait(rem);
  }
}

std::size_t EventQueue::size() const {
  std::lock_guard<PiMutex> g(mu_);
  return q_.size();
}

}  // namespace keyspark
