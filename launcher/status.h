// Failures of the launcher's steps, carried as values up to the one place that ends the launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keyspark::launcher {

/// A failed launcher step: the report to print, on which stream, and how the launcher then ends.
struct Failure {
  enum class Stream { none, output, error };
  enum class Ending { exit_code_2, abnormal };

  Stream stream = Stream::none;
  Ending ending = Ending::abnormal;
  std::string report;  ///< the exact text written, line end included

  /// "message\n" on standard output, exit code 2 (what `fatal_error` prints).
  static Failure fatal(std::string_view message);
  /// "message ([Error code] system text)\n" on standard error, exit code 2.
  static Failure system(std::string_view message, int error_code);
  /// "Error, failed to open '<path>' for writing.\n" on standard error, exit code 2.
  static Failure open_for_writing(std::string_view path);
  /// "Error, couldn't runtime expand spec '<spec>'.\n" on standard error, then abnormal termination.
  static Failure expand(std::string_view spec);
  /// A buffer overflow or broken invariant: abnormal termination without a report.
  static Failure abnormal();

  bool operator==(const Failure&) const = default;
};

/// Outcome of a step that yields nothing: success or the failure that ends the launcher.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design
  static Status success() { return {}; }

  bool ok() const { return !failure_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

/// Outcome of a step that yields a value: the value, or the failure that ends the launcher.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}            // NOLINT: implicit by design
  Expected(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design
  Expected(Status status) : failure_(status.failure()) {}      // NOLINT: only for failed statuses

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<Failure> failure_;
};

}  // namespace keyspark::launcher
