/*
 * Polls a condition on the calling thread, running Tk's pending events between checks.
 */
#pragma once

#include <chrono>
#include <thread>

namespace keyspark::testing {

template <class Done>
bool pump_until(tk::Interp& root, Done done, double timeout) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!done()) {
    root.update();
    // Asks once more, since the update just made may have met the condition.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace keyspark::testing
