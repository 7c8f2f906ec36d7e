// The last few thousand line switches of the element keyer: when each was due, when the driver
// call started and when it returned, kept for the keying check.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace keyspark {

/// One element edge on the keying line, in seconds of the keyer's clock.
struct SwitchSample {
  double due = 0;    // the ideal time of the edge
  double start = 0;  // the switch call began
  double ret = 0;    // the switch call returned
  bool down = false;
};

/// p50, p99 and max of one quantity, and its histogram, in seconds.
struct SpreadStats {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
  /// Bin i counts values in [i, i + 1) * `bin_width`; the last bin also takes everything above.
  std::vector<std::size_t> histogram;
  double bin_width = 0;
};

/// Switch delay (return - start) and timing error (start - due) of a set of samples.
struct SwitchStats {
  SpreadStats delay;
  SpreadStats error;
};

/// Statistics of `samples`, with `bins` histogram bins of `bin_width` seconds each. A negative
/// timing error (a switch started early) counts in the first bin.
SwitchStats switch_stats(const std::vector<SwitchSample>& samples, double bin_width, std::size_t bins = 20);

/// The p99 switch delay is more than this share of a dot: the edges wander visibly.
inline constexpr double kSlowSwitchShare = 0.10;
/// Whether a p99 switch delay of `p99` seconds is too slow for a dot of `dot` seconds.
inline bool switch_too_slow(double p99, double dot) { return dot > 0 && p99 > kSlowSwitchShare * dot; }

/// A ring of the last kCapacity switch samples. One thread, the transmit thread, records; any
/// other reads a copy. The writer never waits and allocates nothing: each slot is written as atomic
/// fields, and a reader throws away whatever the writer may have overwritten while it copied
/// (a sequence lock over the whole ring), so a slow reader never stalls the keying.
class KeyingStats {
 public:
  static constexpr std::size_t kCapacity = 8192;

  /// Transmit thread only.
  void record(const SwitchSample& s) noexcept;
  /// The samples recorded since `after` (a count from a previous read; 0 for all still kept), oldest
  /// first, and the count to pass next time in `next`.
  std::vector<SwitchSample> read(std::uint64_t after, std::uint64_t* next = nullptr) const;
  /// Samples recorded so far, including those the ring has dropped.
  std::uint64_t count() const { return head_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::atomic<double> due{0}, start{0}, ret{0};
    std::atomic<bool> down{false};
  };
  std::array<Slot, kCapacity> slots_;
  // Samples claimed (being written) and published; equal between records.
  std::atomic<std::uint64_t> claimed_{0};
  std::atomic<std::uint64_t> head_{0};
};

}  // namespace keyspark
