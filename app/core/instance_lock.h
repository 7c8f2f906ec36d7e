// Tells copies of the program that run on the same settings file apart.
#pragma once

#include <memory>
#include <string>

namespace keyspark {

/// Held while this copy runs on one settings file, and released by the system when the process
/// ends, however it ends; nothing is left on disk. Two copies on one file would key the same ports
/// and overwrite each other's settings.
class InstanceLock {
 public:
  /// Takes the lock of the settings file `cfg_path`, unless another copy holds it.
  explicit InstanceLock(const std::string& cfg_path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  /// Another copy of the program holds the lock: this one does not.
  bool another_copy() const { return another_; }

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  bool another_ = false;
};

/// The name both copies derive from the settings file: the same for every spelling of its path.
std::string instance_lock_name(const std::string& cfg_path);

}  // namespace keyspark
