/*
 * Turns a path spec into a concrete path by copying literal text and replacing each {TOKEN} when
 * its closing brace is reached. token_value takes the value from the platform helpers, the
 * environment or the constants, and keeps an unavailable value apart from an abnormal one. Random
 * and time values are stored in the environment, so later tokens and a child process see the same
 * ones. The random token comes from a seed through xorshift and base64url.
 */
#include "path_spec.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "base/onefile_env.h"
#include "constants.h"
#include "environment.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

constexpr std::size_t kLongestTokenName = 64;  // the known names have at most 15 characters

// Folds only ASCII letters, so the locale has no influence; equal lengths keep b[i] in range.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Without the size test the subtraction would wrap for a short text and substr would throw.
  return text.size() >= suffix.size() && equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

/// A token's value, or why there is none.
struct TokenValue {
  // On failed, expand_path_spec returns the report that quotes the spec; on abnormal it returns
  // Failure::abnormal().
  enum class Outcome { value, failed, abnormal } outcome = Outcome::value;
  std::string text;
  bool strip_trailing_separators = false;
};

TokenValue failed() { return {TokenValue::Outcome::failed, {}, false}; }
TokenValue abnormal() { return {TokenValue::Outcome::abnormal, {}, false}; }

TokenValue from_folder(const std::optional<std::string>& folder) {
  if (!folder) return failed();
  return {TokenValue::Outcome::value, *folder, true};
}

TokenValue program_value() {
  auto program = module_file_name();
  if (!program) return failed();
  return {TokenValue::Outcome::value, *program, false};
}

/// A per-run value: the inherited one, or a fresh one that is stored for the child and later tokens.
std::string per_run_value(std::string_view variable, std::string (*draw)()) {
  if (auto inherited = get_env_var(variable)) return *inherited;
  std::string fresh = draw();
  set_env_var(variable, fresh);
  return fresh;
}

std::string draw_random() {
  const std::uint64_t counter = high_resolution_counter();
  int stack_local = 0;
  const auto address = reinterpret_cast<std::uintptr_t>(&stack_local);
  // Folds both halves of the counter and of the address into 32 bits. The address is widened first
  // because shifting a 32-bit uintptr_t by 32 is undefined.
  std::uint32_t seed = static_cast<std::uint32_t>(counter) ^ static_cast<std::uint32_t>(counter >> 32) ^
                       static_cast<std::uint32_t>(address) ^
                       static_cast<std::uint32_t>(static_cast<std::uint64_t>(address) >> 32) ^
                       static_cast<std::uint32_t>(current_process_id());
  // Xorshift maps zero to zero, so a zero seed would give eight zero bytes.
  return random_token(seed == 0 ? 1 : seed);
}

std::string draw_time_us() {
  char text[32];
  // Units of 100 ns become microseconds, and the part below one second is padded to six digits:
  // 10000420 gives 1000042, then 42, then "000042".
  std::snprintf(text, sizeof text, "%06ld", static_cast<long>((system_time_100ns() / 10) % 1000000));
  return text;
}

std::string draw_time() {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, system_time_100ns());
  return text;
}

TokenValue token_value(std::string_view name) {
  if (equals_ignoring_case(name, "TEMP")) {
    // {TEMP} never fails: without a folder it inserts nothing.
    auto temp = temp_folder();
    return {TokenValue::Outcome::value, temp.value_or(""), true};
  }
  if (equals_ignoring_case(name, "PROGRAM")) return program_value();
  if (equals_ignoring_case(name, "PROGRAM_BASE")) {
    TokenValue value = program_value();
    // A failed lookup has empty text, so it passes through with its outcome unchanged; "app.EXE"
    // becomes "app".
    if (value.text.size() > 3 && ends_with_ignoring_case(value.text, ".exe")) value.text.resize(value.text.size() - 4);
    return value;
  }
  if (equals_ignoring_case(name, "PROGRAM_DIR")) {
    TokenValue value = program_value();
    const std::size_t cut = value.text.rfind(kPathSeparator);
    if (cut != std::string::npos) value.text.resize(cut);
    return value;
  }
  if (equals_ignoring_case(name, "PID")) {
    if (auto parent = get_env_var(ENV_ONEFILE_PARENT)) {
      if (!all_digits(*parent)) return abnormal();
      return {TokenValue::Outcome::value, *parent, false};
    }
    return {TokenValue::Outcome::value, std::to_string(current_process_id()), false};
  }
  if (equals_ignoring_case(name, "HOME")) return from_folder(home_folder());
  if (equals_ignoring_case(name, "CACHE_DIR")) return from_folder(cache_folder());
  if (equals_ignoring_case(name, "PRODUCT")) return {TokenValue::Outcome::value, std::string(kProductName), false};
  if (equals_ignoring_case(name, "VERSION") || equals_ignoring_case(name, "FILE_VERSION") ||
      equals_ignoring_case(name, "PRODUCT_VERSION")) {
    return {TokenValue::Outcome::value, std::string(kVersion), false};
  }
  if (equals_ignoring_case(name, "RANDOM")) {
    return {TokenValue::Outcome::value, per_run_value(ENV_ONEFILE_RANDOM, draw_random), false};
  }
  if (equals_ignoring_case(name, "TIME_US")) {
    return {TokenValue::Outcome::value, per_run_value(ENV_ONEFILE_TIME_US, draw_time_us), false};
  }
  if (equals_ignoring_case(name, "TIME")) {
    return {TokenValue::Outcome::value, per_run_value(ENV_ONEFILE_START, draw_time), false};
  }
  // Unknown names end here, among them the empty name of "{}" and a long one cut at 65 characters.
  return failed();
}

}  // namespace

// The output is cleared before the spec is read, so the spec must not be a view of the output's
// own text.
Status expand_path_spec(std::string& output, std::string_view spec, std::size_t capacity) {
  output.clear();
  bool in_token = false;
  std::string name;
  for (const char c : spec) {
    if (c == '{') {
      in_token = true;
      name.clear();
    } else if (in_token && c != '}') {
      if (name.size() <= kLongestTokenName) name += c;  // a longer name matches nothing
    } else if (in_token) {
      in_token = false;
      TokenValue value = token_value(name);
      if (value.outcome == TokenValue::Outcome::failed) return Failure::expand(spec);
      if (value.outcome == TokenValue::Outcome::abnormal) return Failure::abnormal();
      // Checked before the strip below, so a folder's trailing separators need room too; the 1 is
      // for the NUL.
      if (output.size() + value.text.size() + 1 > capacity) return Failure::abnormal();
      output += value.text;
      // The loop works on the whole output, not just the value: a home folder of "/" leaves
      // nothing, and "{HOME}/x" becomes "/x".
      if (value.strip_trailing_separators) {
        while (!output.empty() && output.back() == kPathSeparator) output.pop_back();
      }
    } else {
      // A closing brace outside a token is literal text.
      if (output.size() + 2 > capacity) return Failure::expand(spec);
      output += c;
    }
  }
  return Status::success();
}

// Three bytes form a 24-bit group written as four 6-bit digits; one or two bytes left over give
// two or three digits.
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits, and bytes[i + 1] is read only when it exists. The single
    // byte 0x66 gives the digits 25 and 32, "Zg".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    if (rest == 2) text += kAlphabet[(group >> 6) & 63];
  }
  return text;
}

std::string random_token(std::uint32_t seed) {
  std::array<std::uint8_t, 8> bytes{};
  std::uint32_t x = seed;
  // From seed 1 the three shifts give 0x2001, 0x2001 and 0x42021, so the first byte is 0x21.
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return base64url(bytes);
}

}  // namespace keyspark::launcher
