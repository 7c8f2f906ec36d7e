// The modal settings window: ports and lines, PTT timing, the Log4OM link, operating and safety
// options, the serial number and the operator's station texts, checked and applied at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ui/tk.h"

namespace keyspark {

class KeysparkApp;

class SetupDialog {
 public:
  /// Builds, fills and shows the dialog over `app`'s window and takes the application's input.
  explicit SetupDialog(KeysparkApp& app);
  ~SetupDialog();
  SetupDialog(const SetupDialog&) = delete;
  SetupDialog& operator=(const SetupDialog&) = delete;

  /// Re-reads the serial ports and refills both lists, keeping the chosen devices.
  void refresh(std::optional<std::string> select = std::nullopt, std::optional<std::string> select_ptt = std::nullopt);
  /// The device name of a port list text: `none_value` for it or the empty text, else its first word.
  static std::string _device(std::string_view v, std::string_view none_value);
  /// Keeps PTT off the keying line when both use the same port.
  void _sync_ptt_line();
  /// Checks and applies everything; false when the dialog must stay open.
  bool _apply();
  void save();
  void test();
  /// Closes without applying (Cancel, Escape, the title bar's close button).
  void close();
  /// Whether the dialog's window is still there.
  bool open() const;

  static constexpr const char* path = ".setup";

  KeysparkApp& app;
};

}  // namespace keyspark
