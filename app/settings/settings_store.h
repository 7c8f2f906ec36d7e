// The settings file: where it lives, the record it holds, the repairs made on loading, and the safe save.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "settings/settings_schema.h"

namespace keyspark {

inline constexpr std::string_view APP_NAME = "Keyspark";
inline constexpr std::string_view SETTINGS_FILE_NAME = "Keyspark.json";

/// Twelve texts, F1 first: the macros or their names.
using TextList = std::array<std::string, 12>;

struct LoadedRecord;

/// The settings, one typed value per entry of SCHEMA. Every value always has its key's type and
/// lies within its range or choices; the setters keep it so.
class SettingsRecord {
 public:
  /// Every setting at its default.
  SettingsRecord();

  /// A saved object as loading reads it: known keys only, the old "ptt" member migrated, every
  /// value repaired by its key's rule. Anything but an object gives the defaults.
  static SettingsRecord from_json(const nlohmann::ordered_json& saved);

  long long get(IntKey key) const;
  bool get(BoolKey key) const;
  const std::string& get(TextKey key) const;
  const TextList& get(ListKey key) const;

  /// Stores `value` clamped into the key's range and returns what it stored.
  long long set(IntKey key, long long value);
  void set(BoolKey key, bool value);
  /// Stores `value`; a key with choices refuses any other text, keeps its value and returns false.
  bool set(TextKey key, std::string_view value);
  /// Text `i` (0 for F1 .. 11 for F12); another `i` is a bug and throws std::out_of_range.
  void set(ListKey key, std::size_t i, std::string_view text);
  void set(ListKey key, TextList texts);

  /// The record as a JSON object: every key, in file order.
  nlohmann::ordered_json to_json() const;
  /// The exact text that save_settings writes.
  std::string file_text() const;

  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;

 private:
  using Value = std::variant<long long, bool, std::string, TextList>;
  template <class T, class Key>
  T& slot(Key key) {
    return std::get<T>(values_[key.index()]);
  }
  template <class T, class Key>
  const T& slot(Key key) const {
    return std::get<T>(values_[key.index()]);
  }

  std::array<Value, SCHEMA.size()> values_;
};

/// The record loaded from a file and the warning to show, empty when there is nothing to report.
struct LoadedRecord {
  SettingsRecord record;
  std::string warning;
};

/// Every setting at its default; never modified.
extern const SettingsRecord DEFAULTS;

/// The file at `path`, repaired; never fails. A damaged file is moved aside with ".bad" appended
/// (beside the file a symbolic link points to) and the defaults load, with a warning to show.
LoadedRecord load_settings(const std::string& path);
/// Writes the whole record; on failure the message is "path: error description" and the old file
/// stays intact. A symbolic link is saved through: the file it points to is replaced.
Status save_settings(const std::string& path, const SettingsRecord& data);

/// The settings file to use: next to the program named by `argv0` when that place is writable,
/// otherwise in the per-user folder "Keyspark", which is created when chosen.
std::string settings_path(std::string_view argv0);

/// The truth value of a JSON value: false, null, 0, "", [] and {} are false, all else true.
bool truth_value(const nlohmann::ordered_json& v);
/// A value as text: texts as they are, null as empty, anything else in its JSON form.
std::string to_text(const nlohmann::ordered_json& v);

}  // namespace keyspark
