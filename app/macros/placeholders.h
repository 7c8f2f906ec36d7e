// Macro placeholders: which exist, which a text misuses, and how a text is expanded for sending.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_store.h"

namespace keyspark {

/// The current value of each QSO entry by field key: its text without surrounding blanks,
/// empty while the entry shows its hint. A missing key counts as empty.
using QsoValues = std::map<std::string, std::string, std::less<>>;

/// Every digit 0 becomes T and every 9 becomes N.
std::string cut_numbers(std::string_view text);

/// The twelve placeholders: the QSO ones, "{NR}", then the station ones.
std::vector<std::string> valid_placeholders();

/// "{+}" and "{-}": valid besides the twelve; they expand to the keyer's speed marks, which raise or
/// lower the speed of the rest of the text.
std::vector<std::string> speed_mark_placeholders();

/// The distinct placeholders of `text` that are not valid, upper-cased and sorted by code point.
std::vector<std::string> unknown_placeholders(std::string_view text);

/// The macro editor's refusal for a text with these unknown placeholders.
std::string unknown_placeholder_message(const std::vector<std::string>& unknown);

/// The value a QSO placeholder gives: the entry's value, or the field's value for an empty entry.
std::string field_text(const QsoValues& qso, std::string_view key);

/// The serial number as keyed: zero padded to `serial_digits`, cut when `cut_numbers` is on.
std::string nr_text(const SettingsRecord& settings);

/// Replaces the placeholders of `text` by the speed marks, the QSO values, the station texts and the
/// serial number. Inserted values are taken literally (a "{+}" in a value stays as written); unknown
/// letter-only placeholders vanish.
std::string expand(std::string_view text, const QsoValues& qso, const SettingsRecord& settings);

}  // namespace keyspark
