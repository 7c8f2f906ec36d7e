// Which output keys the transmitter, and the values each device output is opened with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keying/serial_port.h"

namespace keyspark {

class CwOutput;
class EventQueue;
class TransmitQueue;

enum class OutputKind { lines, winkeyer, hamlib };

/// The setting's text of each kind: "lines", "winkeyer", "hamlib".
const char* output_kind_name(OutputKind kind);
std::optional<OutputKind> output_kind_named(std::string_view name);

struct WinKeyerSetup {
  /// The serial device: /dev/ttyUSB0, /dev/pts/N or a link to one, COM5.
  std::string port;
  /// The chip's speed pot sets Keyspark's speed.
  bool pot = false;
  /// The chip switches its PTT output, with Keyspark's lead and tail.
  bool ptt = true;
  friend bool operator==(const WinKeyerSetup&, const WinKeyerSetup&) = default;
};

struct HamlibSetup {
  /// Hamlib's rig model; 2 is "NET rigctl", which talks to a running rigctld.
  int model = 2;
  /// The serial device, or host:port for NET rigctl.
  std::string device = "localhost:4532";
  /// The serial speed; 0: the model's default.
  int baud = 0;
  /// PTT by CAT.
  bool ptt = true;
  friend bool operator==(const HamlibSetup&, const HamlibSetup&) = default;
};

struct OutputSetup {
  OutputKind kind = OutputKind::lines;
  WinKeyerSetup winkeyer;
  HamlibSetup hamlib;
  friend bool operator==(const OutputSetup&, const OutputSetup&) = default;
};

/// The output of a device kind (winkeyer, hamlib), taking from `queue` and posting to `events`;
/// not started. None for the lines, which the core keeps itself.
std::unique_ptr<CwOutput> make_device_output(const OutputSetup& setup, EventQueue& events,
                                             std::shared_ptr<TransmitQueue> queue);
/// Whether the device of `setup` keys CW from text; false for a radio whose Hamlib backend cannot:
/// then the serial lines key the CW, and PTT goes by CAT.
bool device_keys_text(const OutputSetup& setup);
/// PTT by CAT as a port of the lines' keyer: the rig of `setup`, opened (it may take seconds).
PortOpenResult open_cat_ptt(const HamlibSetup& setup);
/// How the ports and the status line name that PTT: "CAT IC-7300 /dev/ttyUSB1".
std::string cat_ptt_name(const HamlibSetup& setup);

}  // namespace keyspark
