// The settings file: where it lives, its defaults, the repairs made on loading, and the safe save.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace keyspark {

/// The settings record: an ordered JSON object whose member order is the order of the file.
using Settings = nlohmann::ordered_json;

inline constexpr std::string_view APP_NAME = "Keyspark";
inline constexpr std::string_view SETTINGS_FILE_NAME = "Keyspark.json";

/// The 32 settings with their default values, in file order. Never modified.
extern const Settings DEFAULTS;

/// The record loaded from a file and the warning to show, empty when there is nothing to report.
struct LoadedSettings {
  Settings settings;
  std::string warning;
};

/// The settings file to use: next to the program named by `argv0` when that place is writable,
/// otherwise in the per-user folder "Keyspark", which is created when chosen.
std::string settings_path(std::string_view argv0);

/// Loads and repairs the settings; never fails. A damaged file is kept with ".bad" appended.
LoadedSettings load_settings(const std::string& path);

/// Writes the whole record; on failure the message is "path: error description" and the old file
/// stays intact. A symbolic link is saved through: the file it points to is replaced.
Status save_settings(const std::string& path, const Settings& data);

/// The exact text `save_settings` writes.
std::string settings_file_text(const Settings& data);

/// The truth value of a JSON value: false, null, 0, "", [] and {} are false, all else true.
bool truth_value(const nlohmann::ordered_json& v);
/// A value as text: texts as they are, null as empty, anything else in its JSON form.
std::string to_text(const nlohmann::ordered_json& v);

/// Typed reads of the record that fall back to the default when a value has the wrong type.
/// A key the defaults table does not know, or a key read as another type than its default's, is
/// a bug in the caller and throws std::logic_error in every build.
long long int_setting(const Settings& settings, std::string_view key);
bool bool_setting(const Settings& settings, std::string_view key);
std::string text_setting(const Settings& settings, std::string_view key);

}  // namespace keyspark
