// The keying and PTT ports: opened and closed on a worker thread of their own, handed to the
// transmit thread on the user-interface thread, quietly reopened while text waits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "keying/keyer.h"
#include "keying/output_setup.h"
#include "keying/serial_port.h"
#include "settings/text_rules.h"

namespace keyspark {

inline constexpr std::string_view SIM_PORT = "(none - simulation, no output)";
inline constexpr std::string_view NO_PTT = "(none - no PTT)";
/// Seconds between quiet reopen attempts of a lost port while text waits.
inline constexpr double REOPEN_INTERVAL_S = 3.0;

/// The port settings, as one value.
struct PortConfig {
  std::string port;
  std::string line = "RTS";
  bool invert = false;
  std::string ptt_port;
  std::string ptt_line = "DTR";
  bool ptt_invert = false;
  /// PTT by CAT: `ptt_port` names the rig, which is opened through Hamlib instead of as a port.
  std::optional<HamlibSetup> ptt_cat = std::nullopt;
  bool operator==(const PortConfig&) const = default;
};

/// Opens a port by name with RTS and DTR at the given levels.
using PortOpener = std::function<PortOpenResult(const std::string& name, bool rts, bool dtr)>;
/// Opens a rig for PTT by CAT.
using CatPttOpener = std::function<PortOpenResult(const HamlibSetup& setup)>;

/// What an apply came to, for the caller's messages.
struct PortsApplied {
  bool ok = true;
  /// One text per port that failed: role, " port ", name, " cannot be opened:\n", the short error;
  /// for a port refused to the user, then "\n" and the join_group_hint.
  std::vector<std::string> failures;
};

/// The end of a status error for a port refused to the user: " - join group dialout".
std::string join_group_note(const std::string& group);
/// How to get the right to a refused port, for a toast: "The port belongs to the group dialout.
/// Join it with\nsudo adduser $USER dialout\nthen log out and in again."
std::string join_group_hint(const std::string& group);

/// The levels of RTS and DTR of port `name` with key up and PTT off.
std::pair<bool, bool> inactive_levels(const PortConfig& cfg, const std::string& name);

/// Owns the open ports. Every call comes on the user-interface thread; the driver calls that may
/// take long (open, the lines' return to rest, close) run on the worker, so the window never
/// waits on a driver. The keyer switches the lines while it keys. A port that carries PTT has its
/// PTT line switched off right after it opens, before the keyer gets it; a port where that fails
/// counts as not opened.
class PortManager {
 public:
  /// `wake` is called on the worker when an open has finished: the owner then calls collect() on
  /// the user-interface thread.
  PortManager(Keyer& keyer, PortOpener open, std::function<void()> wake, CatPttOpener open_cat = {});
  /// Closes every port, waiting at most a moment for a driver that hangs.
  ~PortManager();
  PortManager(const PortManager&) = delete;
  PortManager& operator=(const PortManager&) = delete;

  /// Lets go of the open ports at once and opens those of `cfg`. `done` runs on the user-interface
  /// thread, from this call for simulation or no port, else from collect() once the worker is done.
  /// An apply made while another is under way supersedes it.
  void apply(const PortConfig& cfg, std::function<void(const PortsApplied&)> done);
  /// Installs the ports of a finished open; returns whether anything changed.
  bool collect();
  /// A line failed while sending: the ports are taken from the keyer, the `lost` one is closed,
  /// and the first quiet reopen comes REOPEN_INTERVAL_S later. The other port, when key and PTT
  /// have a port each and only one failed, stays open: opening a tty raises its lines, so every
  /// needless reopen would be a pulse on them. `rest_owed`: a line of the lost port may have been
  /// left keyed or with PTT on, so it is reopened (which puts its lines to rest) even when no
  /// text waits.
  void port_failed(const PortConfig& cfg, double now, bool rest_owed = false, LostPort lost = LostPort::all);
  /// A quiet reopen of the configured ports that are closed, when text waits or a rest is owed,
  /// and the last try is long enough ago; ports that are open stay as they are. True when one was
  /// started.
  bool try_reopen(const PortConfig& cfg, double now, bool text_waits);
  /// Lines to rest and ports closed before this returns (at most `timeout` seconds).
  void close_all(double timeout);

  bool keying_open() const { return port_ != nullptr; }
  bool ptt_open() const { return ptt_ != nullptr; }
  bool opening() const { return opening_; }
  /// The keying port's name at the last apply; empty before the first.
  const std::string& port_name() const { return port_name_; }
  /// The port error for the status line; empty when there is none.
  const std::string& error() const { return error_; }
  /// How to get the right to the ports the last apply was refused: the join_group_hint of each
  /// group, joined by line breaks; empty when none was refused. For the message of a quiet apply.
  const std::string& access_hint() const { return access_hint_; }
  void clear_error() {
    error_.clear();
    access_hint_.clear();
  }
  void set_error(std::string e) { error_ = std::move(e); }
  /// The open keying port, and the PTT port when one is configured, for the test key: without
  /// its PTT a test would key the transmitter with PTT off.
  bool test_key_possible() const { return port_ != nullptr && !simulating_ && (!ptt_wanted_ || ptt_ != nullptr); }

 private:
  struct Worker;
  struct Opened;
  /// A port opened by an apply, with the name it was opened as and the rest levels it was opened
  /// with.
  struct OpenPort {
    std::string name;
    std::shared_ptr<SerialPort> port;
    bool rts = false, dtr = false;
  };
  using OpenPorts = std::vector<OpenPort>;
  static void _rest_and_close(const OpenPorts& ports);
  void _release_to_worker();
  /// Opens the ports of `cfg` on the worker, except those of `keep`, which are open already.
  void _open(const PortConfig& cfg, std::function<void(const PortsApplied&)> done,
             std::map<std::string, std::shared_ptr<SerialPort>> keep);
  void _install(const PortConfig& cfg, Opened& result);

  Keyer& keyer_;
  PortOpener open_;
  CatPttOpener open_cat_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<SerialPort> port_;
  std::shared_ptr<SerialPort> ptt_;
  bool simulating_ = false;
  /// Ports opened by the last apply and still open.
  OpenPorts open_ports_;
  bool ptt_wanted_ = false;  // the last apply's setup has a PTT port
  std::string port_name_;
  std::string error_;
  std::string access_hint_;
  double last_reopen_ = 0.0;
  bool rest_owed_ = false;  // until every configured port has been opened again
  bool opening_ = false;
  std::uint64_t request_ = 0;
  std::function<void(const PortsApplied&)> done_;
  std::function<void()> wake_;
};

}  // namespace keyspark
