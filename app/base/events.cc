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
                             [](const ev::Logged&) { return "logged"; }},
                    e);
}

void EventQueue::put(Event e) {
  {
    std::lock_guard<PiMutex> g(mu_);
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
}

std::optional<Event> EventQueue::get_nowait() {
  std::lock_guard<PiMutex> g(mu_);
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<Event> EventQueue::get(double timeout) {
  std::unique_lock<PiMutex> g(mu_);
  if (!cv_.wait_for(g, std::chrono::duration<double>(timeout), [this] { return !q_.empty(); })) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::size_t EventQueue::size() const {
  std::lock_guard<PiMutex> g(mu_);
  return q_.size();
}

}  // namespace keyspark
