// The few file-system services the settings store needs, behind a portable interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keyspark {

/// The whole content of a file, or why it could not be had.
struct FileContent {
  enum class Status { ok, missing, failed };
  Status status = Status::failed;
  std::string bytes;
  std::string error;  // the system's description when failed
};

FileContent read_whole_file(const std::string& path);

/// Renames `from` to `to`, replacing `to`; the system's error description on failure.
std::optional<std::string> rename_replacing(const std::string& from, const std::string& to);

/// Writes `bytes` to `tmp_path`, forces them to disk and renames the result over `path`, so that
/// `path` holds either its old or its new content whatever happens. Keeps the old file's
/// permission bits. On failure returns the system's error description; `path` is untouched.
std::optional<std::string> replace_file_durably(const std::string& path, const std::string& tmp_path,
                                                std::string_view bytes);

/// Whether this process may write to the file or folder; false when the test itself fails.
bool is_writable(const std::string& path);

/// The absolute path of the program file named by `argv0` (found as started when it holds no folder).
std::string program_file(std::string_view argv0);

/// The per-user folder for application settings.
std::string app_data_folder();

/// The platform's line end for text files.
std::string_view text_line_end();

}  // namespace keyspark
