// The QSO row: the call, RST, name and QTH entries, each with its Send button.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "macros/qso_actions.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

/// Owns the QSO entries. Its buttons and the entries' right click act through the QSO actions;
/// Return, Escape and F1 … F12 in an entry run the main window's commands of those names.
class QsoRow {
 public:
  explicit QsoRow(tk::Interp& root) : root_(root) {}
  QsoRow(const QsoRow&) = delete;
  QsoRow& operator=(const QsoRow&) = delete;

  /// Makes the commands in `scope` and the row under the top row; tooltips go to `tips`.
  void build(tk::WindowScope& scope, QsoActions& actions, std::vector<std::unique_ptr<Tooltip>>& tips);
  QsoValues values() const;
  /// Puts `text` into the entry of field `key`; an unknown key changes nothing.
  void set(std::string_view key, std::string_view text);
  void clear();
  /// The entry of a field key ("call", "rst", "name", "qth").
  HintEntry& entry(std::string_view key) { return *entries_.find(key)->second; }

  static constexpr const char* path = ".qso";

 private:
  tk::Interp& root_;
  std::map<std::string, std::unique_ptr<HintEntry>, std::less<>> entries_;
};

}  // namespace keyspark
