#include "keying_stats.h"

#include <algorithm>
#include <cmath>

namespace keyspark {

void KeyingStats::record(const SwitchSample& s) noexcept {
  const std::uint64_t n = head_.load(std::memory_order_relaxed);
  // Claimed before the slot changes, and each field stored with release: a reader that copies
  // any of the new fields (with acquire) sees the claim afterwards. No fences, which the thread
  // sanitizer cannot follow.
  claimed_.store(n + 1, std::memory_order_relaxed);
  Slot& slot = slots_[n % kCapacity];
  slot.due.store(s.due, std::memory_order_release);
  slot.start.store(s.start, std::memory_order_release);
  slot.ret.store(s.ret, std::memory_order_release);
  slot.down.store(s.down, std::memory_order_release);
  head_.store(n + 1, std::memory_order_release);
}

std::vector<SwitchSample> KeyingStats::read(std::uint64_t after, std::uint64_t* next) const {
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t first = head > kCapacity ? head - kCapacity : 0;
  first = std::max(first, std::min(after, head));
  std::vector<SwitchSample> out;
  out.reserve(head - first);
  for (std::uint64_t i = first; i < head; ++i) {
    const Slot& slot = slots_[i % kCapacity];
    out.push_back({slot.due.load(std::memory_order_acquire), slot.start.load(std::memory_order_acquire),
                   slot.ret.load(std::memory_order_acquire), slot.down.load(std::memory_order_acquire)});
  }
  // Slot i is overwritten by sample i + kCapacity, claimed as count i + kCapacity + 1.
  const std::uint64_t claimed = claimed_.load(std::memory_order_relaxed);
  const std::uint64_t valid_from = claimed > kCapacity ? claimed - kCapacity : 0;
  if (valid_from > first) {
    const std::uint64_t drop = std::min<std::uint64_t>(valid_from - first, out.size());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (next) *next = head;
  return out;
}

namespace {

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

SpreadStats spread(std::vector<double> values, double bin_width, std::size_t bins) {
  SpreadStats s;
  s.n = values.size();
  s.bin_width = bin_width;
  s.histogram.assign(bins, 0);
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.p50 = percentile(values, 0.50);
  s.p99 = percentile(values, 0.99);
  s.max = values.back();
  if (bins == 0 || bin_width <= 0) return s;
  for (const double v : values) {
    const double b = std::floor(std::max(0.0, v) / bin_width);
    s.histogram[b >= static_cast<double>(bins) ? bins - 1 : static_cast<std::size_t>(b)]++;
  }
  return s;
}

}  // namespace

SwitchStats switch_stats(const std::vector<SwitchSample>& samples, double bin_width, std::size_t bins) {
  std::vector<double> delay, error;
  delay.reserve(samples.size());
  error.reserve(samples.size());
  for (const SwitchSample& s : samples) {
    delay.push_back(s.ret - s.start);
    error.push_back(s.start - s.due);
  }
  return {spread(std::move(delay), bin_width, bins), spread(std::move(error), bin_width, bins)};
}

}  // namespace keyspark
