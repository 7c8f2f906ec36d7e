// The settings file: where it lives, the record it holds, the repairs made on loading, and the safe save.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "settings/settings_schema.h"

namespace keyspark {

inline constexpr std::string_view APP_NAME = "Keyspark";
inline constexpr std::string_view SETTINGS_FILE_NAME = "Keyspark.json";

/// Twelve texts, F1 first: the macros or their names.
using TextList = std::array<std::string, 12>;

struct LoadedRecord;

/// Some of the settings, named by their keys.
class SettingKeySet {
 public:
  template <class Spec>
  bool contains(SettingKey<Spec> key) const {
    return bits_.test(key.index());
  }
  template <class Spec>
  void insert(SettingKey<Spec> key) {
    bits_.set(key.index());
  }
  bool empty() const { return bits_.none(); }
  /// The keys, in file order.
  std::vector<std::string_view> keys() const;

  friend bool operator==(const SettingKeySet&, const SettingKeySet&) = default;

 private:
  friend class SettingsRecord;
  std::bitset<SCHEMA.size()> bits_;
};

/// The settings, one typed value per entry of SCHEMA. Every value always has its key's type, lies
/// within its range or choices and holds no U+0000 (see usable_text); the setters keep it so.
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
  double get(DoubleKey key) const;

  /// Stores `value` clamped into the key's range (for a key with a list of values, the default
  /// when it is not one of them) and returns what it stored.
  long long set(IntKey key, long long value);
  void set(BoolKey key, bool value);
  /// Stores `value` clamped into the key's range and put on its grid; returns what it stored.
  double set(DoubleKey key, double value);
  /// Stores `value` and returns true. A text the key cannot hold is refused: the key keeps its value
  /// and false comes back. Refused are, for a key with choices, any other text, and for every key a
  /// text holding U+0000 (not usable_text), which loading would repair away.
  bool set(TextKey key, std::string_view value);
  /// Text `i` (0 for F1 .. 11 for F12); another `i` is a bug and throws std::out_of_range. A text
  /// holding U+0000 is refused as above: the list stays as it was and false comes back.
  bool set(ListKey key, std::size_t i, std::string_view text);
  /// All twelve texts; when any of them holds U+0000 none is stored and false comes back.
  bool set(ListKey key, TextList texts);

  /// The settings whose values differ between this record and `other`.
  SettingKeySet differences(const SettingsRecord& other) const;

  /// What a copy of the program saves beside other copies using the same file. `base` is what the
  /// file held when this copy last loaded or saved it, `mine` this copy's record now and `theirs`
  /// the file as it is now. Every setting that `mine` changed since `base` comes from `mine`, every
  /// other from `theirs`; each macro text and each macro name counts as a setting of its own. The
  /// result is then repaired as loading would repair it, so it loads back unchanged.
  static SettingsRecord merge(const SettingsRecord& base, const SettingsRecord& mine, const SettingsRecord& theirs);

  /// The record as a JSON object: every key, in file order.
  nlohmann::ordered_json to_json() const;
  /// The exact text that save_settings writes.
  std::string file_text() const;

  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;

 private:
  using Value = std::variant<long long, bool, std::string, TextList, double>;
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

/// Saves only what this copy of the program changed, so that another copy running on the same file
/// loses none of its saved changes. `base` is the record this copy last loaded from or saved to
/// `path`, `mine` its record now. The file is read again and repaired as loading does; a missing or
/// damaged file is replaced by `mine` (not kept as ".bad": only loading warns). Otherwise the file gets
/// SettingsRecord::merge(base, mine, file), so for a setting both copies changed the later save wins.
/// On success `base` and `mine` both become the record the file now holds, and the result names the
/// settings whose values in `mine` changed: those another copy had saved, and any the load repairs
/// corrected. The file is written as save_settings writes it, and not at all when it already holds
/// exactly that text. On failure the message is as for save_settings and neither record changes.
Result<SettingKeySet> save_settings_changes(const std::string& path, SettingsRecord& base, SettingsRecord& mine);

/// Where the running program lies and how it was started: what the settings' place depends on.
struct ProgramPlace {
  std::string argv0;        ///< argument 0 as the program received it
  std::string executable;   ///< the running executable file itself, every symbolic link resolved
  std::string unpack_tree;  ///< the launcher's "{CACHE_DIR}/Keyspark" folder; empty when unknown
  /// The launcher the program was unpacked by, when known: the one that started it, or else the
  /// one that started it last from the same folder.
  std::optional<std::string> launcher;
};

/// The file beside an unpacked program that names the launcher which last started it.
inline constexpr std::string_view LAUNCHER_NOTE_FILE_NAME = "Keyspark.launcher";

/// The running program's place. The executable comes from the system (/proc/self/exe on Linux,
/// the module file name on Windows), never from `argv0`, which a link or `exec -a` can make
/// anything. Started by the launcher (ZEPHIX_ONEFILE_DIRECTORY set), argument 0 is the launcher;
/// otherwise an unpacked program knows its launcher from the note beside it.
ProgramPlace this_program(std::string_view argv0);

/// Started by the launcher: notes the launcher's path beside the unpacked program, so that the
/// program started straight from its unpack folder later (a pinned taskbar button, a shortcut)
/// still keeps its settings with the launcher's. Best effort; anything else does nothing.
void remember_launcher(const ProgramPlace& place);

/// The settings file to use. Never inside the launcher's unpack tree, which another version's
/// start deletes: for a program there, next to its launcher when that is known. Next to the
/// program (or its launcher) when that place is writable and the executable is not an installed
/// one; otherwise in the per-user folder "Keyspark", which is created when chosen.
std::string settings_path(const ProgramPlace& place);
/// settings_path for this program, started with argument 0 `argv0`.
std::string settings_path(std::string_view argv0);

/// The folder of an installed program's runtime files: "share/keyspark" beside the "bin" folder
/// that holds `program`, when it is there. None for the portable single file (unpacked into the
/// user's cache) and for a build tree, which keep their files next to the program.
std::optional<std::string> installed_data_folder(const std::string& program);

/// The truth value of a JSON value: false, null, 0, "", [] and {} are false, all else true.
bool truth_value(const nlohmann::ordered_json& v);
/// A value as text: texts as they are, null as empty, anything else in its JSON form.
std::string to_text(const nlohmann::ordered_json& v);

}  // namespace keyspark
