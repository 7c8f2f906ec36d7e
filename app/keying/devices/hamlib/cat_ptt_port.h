// PTT switched by CAT while the serial lines key the CW: for a radio whose Hamlib backend cannot key
// Morse from text, or an operator who keys with the lines and wants PTT by CAT.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "keying/devices/hamlib/hamlib_rig.h"
#include "keying/output_setup.h"
#include "keying/serial_port.h"

namespace keyspark {

/// Seconds a PTT switch or the close waits for the rig's answer.
inline constexpr double CAT_PTT_ANSWER_S = 1.0;
/// Seconds the open waits for the rig: a serial rig's backend may retry for a while.
inline constexpr double CAT_PTT_OPEN_S = 10.0;

/// A "port" whose RTS and DTR are both the rig's PTT over CAT: level true is PTT on, whichever line
/// the setup names. Every switch waits for the rig's answer, at most CAT_PTT_ANSWER_S; the keyer
/// switches PTT only at the start and end of a transmission, so the wait costs no keying time.
class CatPttPort final : public SerialPort {
 public:
  /// Opens the rig of `setup`; waits at most `timeout` seconds. Fails with "CAT <model> <device>:
  /// <reason>".
  static PortOpenResult open(const HamlibSetup& setup, double timeout = CAT_PTT_OPEN_S);
  ~CatPttPort() override;

  /// PTT on or off; throws PortError when the rig refuses, is lost or does not answer in time.
  void set_rts(bool level) override { _set_ptt(level); }
  void set_dtr(bool level) override { _set_ptt(level); }
  /// Throws PortError once the rig has stopped answering.
  void probe() override;
  void close() noexcept override;

  const std::string& label() const { return label_; }

  explicit CatPttPort(std::string label);  // use open()

 private:
  void _set_ptt(bool on);
  /// Hands a request to the rig and waits for its outcome until `timeout` seconds have passed.
  std::optional<RigOutcome> _ask(const std::function<std::uint64_t()>& request, double timeout);

  const std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::uint64_t> awaited_;
  std::map<std::uint64_t, RigOutcome> done_;
  std::string lost_why_;  // why the rig stopped answering; empty while it answers
  bool closed_ = false;
  // Last: its thread, which calls back into the members above, ends first.
  std::unique_ptr<HamlibRig> rig_;
};

}  // namespace keyspark
