// One radio driven through Hamlib: its keyer keys CW from text, its PTT switches by CAT. Every Hamlib
// call runs on the rig's own I/O thread, so a slow or silent rig never blocks a caller; each request
// gets a number, and its outcome comes back to the listener with Hamlib's error text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

struct s_rig;  // Hamlib's RIG

namespace keyspark {

/// A rig model Hamlib knows.
struct HamlibModel {
  std::string manufacturer;
  std::string model;
  int id = 0;
  bool operator==(const HamlibModel&) const = default;
};

/// Hamlib's model number of "NET rigctl", which talks to a running rigctld.
inline constexpr int HAMLIB_MODEL_NETRIGCTL = 2;

/// Every model Hamlib knows, by manufacturer, then model (both ignoring case), then number.
std::vector<HamlibModel> hamlib_models();

/// Whether the model's backend can send Morse from text at all (NET rigctl passes it on to whatever
/// rig rigctld drives, which may still refuse). Unknown model: false.
bool hamlib_can_send_morse(int model);

/// Hamlib's own debug output on stderr: off unless asked for.
void hamlib_set_debug(bool verbose);

enum class RigOp { open, close, send_morse, stop_morse, keyer_speed, ptt };

struct RigOutcome {
  std::uint64_t id = 0;
  RigOp op = RigOp::open;
  Status status;
  /// The rig stopped answering (timeout, I/O error): it is closed, to be opened again like a lost port.
  bool lost = false;
};

class HamlibRig {
 public:
  /// Called on the rig's I/O thread, once per request, in the order they ran.
  using Listener = std::function<void(const RigOutcome&)>;

  explicit HamlibRig(Listener listener);
  /// Closes the rig and ends its thread; requests not yet run are dropped without an outcome.
  ~HamlibRig();
  HamlibRig(const HamlibRig&) = delete;
  HamlibRig& operator=(const HamlibRig&) = delete;

  /// `device`: a serial device, or "host:port" for NET rigctl; `baud` 0: the model's own speed.
  /// A rig already open is closed first.
  std::uint64_t open(int model, std::string device, int baud);
  std::uint64_t close();
  /// One piece of text for the rig's keyer. A rig that tells a mode other than CW (or CW-R) is
  /// refused with "the radio is not in CW mode": its mode is the operator's to choose.
  std::uint64_t send_morse(std::string text);
  /// Stops the rig's keyer. It overtakes the pieces not yet handed to the rig, which are dropped,
  /// each with a failed outcome after the stop's; other requests keep their order.
  std::uint64_t stop_morse();
  std::uint64_t set_keyer_speed(int wpm);
  std::uint64_t set_ptt(bool on);

  /// Open and answering.
  bool is_open() const { return open_.load(); }
  /// The last open rig stopped answering and has not been opened again since.
  bool lost() const { return lost_.load(); }

 private:
  struct Request {
    std::uint64_t id;
    RigOp op;
    std::string text;
    int a = 0, b = 0;
    bool dropped = false;  // a piece a stop overtook
  };
  std::uint64_t _enqueue(Request r, bool urgent);
  void _run();
  RigOutcome _perform(const Request& r);
  void _close_rig();

  Listener listener_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::atomic<bool> open_{false};
  std::atomic<bool> lost_{false};
  s_rig* rig_ = nullptr;  // touched on the I/O thread only
  std::thread thread_;
};

}  // namespace keyspark
