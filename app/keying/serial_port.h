// Serial ports whose modem-control lines key the transmitter: the interface, opening, listing.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace keyspark {

/// A modem-control line that keys or switches PTT.
enum class Line { rts, dtr };
/// "RTS" or "DTR", as the settings and the status line name them.
const char* line_name(Line line);
/// The line a setting names: "DTR" is DTR, anything else RTS (the settings allow only the two).
Line line_named(std::string_view name);
/// Switches `line` of `port` to `level`; throws PortError as the port does.
void set_line_level(class SerialPort& port, Line line, bool level);

/// A failed operation of the serial library; what() is the library's message.
class PortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An open serial port. No data is ever sent: only RTS and DTR are switched.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  /// Throws PortError when the port cannot be switched (for example, unplugged).
  virtual void set_rts(bool level) = 0;
  virtual void set_dtr(bool level) = 0;
  /// Asks whether the port is still there, switching nothing: throws PortError when it has gone.
  /// A line that stays switched on for a while (PTT) is checked this way, so that its loss is
  /// noticed while it matters and not only at its next switch.
  virtual void probe() {}
  /// Closes the port; never throws.
  virtual void close() noexcept = 0;
  /// Whether switching reaches a device; false for NullPort.
  virtual bool switches_lines() const noexcept { return true; }
};

/// A port that switches nothing and never fails: keying on it is simulation, with the timing and
/// the events of real sending and no line or transmit event touched.
class NullPort : public SerialPort {
 public:
  void set_rts(bool level) override;
  void set_dtr(bool level) override;
  void close() noexcept override;
  bool switches_lines() const noexcept override { return false; }
};

/// A port present on the machine.
struct PortInfo {
  std::string device;
  std::string description;
};

/// Natural order: by the name without its trailing digits, then by the number of all its digits.
void sort_ports_natural(std::vector<PortInfo>& ports);

/// The ports present, in natural order.
std::vector<PortInfo> list_ports();

/// The open port, or why it could not be opened: the library's message and, when the system gave
/// one, its error, so that a caller can act on the reason without reading a translated text.
class [[nodiscard]] PortOpenResult : public Result<std::shared_ptr<SerialPort>> {
 public:
  using Result::Result;
  /// From an opener that knows no system error.
  PortOpenResult(Result<std::shared_ptr<SerialPort>> r) : Result(std::move(r)) {}  // NOLINT: implicit
  PortOpenResult(Failure f, std::error_code cause) : Result(std::move(f)), cause_(cause) {}
  /// The system's error behind a failure; empty on success and when none is known.
  const std::error_code& cause() const { return cause_; }

 private:
  std::error_code cause_;
};

/// What a failed open says when another program has the port; its cause is then
/// std::errc::device_or_resource_busy.
std::string port_in_use_text(const std::string& name);

/// Opens `name` at 9600 baud without flow control, with RTS and DTR at the given levels before it
/// returns, so that opening never leaves the transmitter keyed. Fails with the library's message
/// and the system's error. The port is this program's alone while it is open: another program,
/// or another copy of Keyspark, that has it makes the open fail as in use.
PortOpenResult open_port(const std::string& name, bool rts, bool dtr);

}  // namespace keyspark
