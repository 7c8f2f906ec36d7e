// An X server of the program's own for the window tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>

namespace keyspark {

/// Xvfb on a display number it picks itself (-displayfd), ended with the object. Throws
/// std::runtime_error when it cannot be started.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  /// ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace keyspark
