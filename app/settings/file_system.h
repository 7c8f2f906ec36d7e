// The few file-system services the settings store needs, behind a portable interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace keyspark {

/// The whole content of the regular file at `path`; none when nothing is there. Anything else in
/// its place (a FIFO, a folder, a device) fails at once with "not a regular file", unopened.
Result<std::optional<std::string>> read_whole_file(const std::string& path);

/// Renames `from` to `to`, replacing `to`.
Status rename_replacing(const std::string& from, const std::string& to);

/// Moves the damaged file `path` aside, to its own name with `suffix` appended, replacing a file of
/// that name; returns the new name. Through symbolic links the file they point to is moved when it
/// is a regular file, so that the links stay and the next save writes that file again; anything
/// else there (a device, a FIFO, a folder) stays where it is, and the link at `path` is moved.
Result<std::string> move_aside(const std::string& path, std::string_view suffix);

/// The file `path` names once the symbolic links at its end are followed, so that a save replaces
/// the file a link points to and not the link. A path that is no link, or names nothing yet,
/// comes back as it is; a link to nothing yet gives the path it points to.
Result<std::string> link_target(const std::string& path);

/// Writes `bytes` to `tmp_path`, forces them to disk and renames the result over `path`, so that
/// `path` holds either its old or its new content whatever happens. Keeps the old file's
/// permission bits. Callers that share `tmp_path`, in this process or another, take turns, so
/// replacements running at the same moment never mix. On failure `path` is untouched.
Status replace_file_durably(const std::string& path, const std::string& tmp_path, std::string_view bytes);

/// Computes a file's new content from its content now (null when there is none, or it cannot be
/// read); none leaves the file as it is.
using FileUpdate = std::function<std::optional<std::string>(const std::string* now)>;

/// Like replace_file_durably, with the new content computed from the file as it is while this
/// replacement holds its turn: two updates at the same moment run one after the other, and the
/// second sees what the first wrote.
Status update_file_durably(const std::string& path, const std::string& tmp_path, const FileUpdate& update);

/// Whether this process may write to the file or folder; false when the test itself fails.
bool is_writable(const std::string& path);

/// The absolute path of the program file named by `argv0` (found as started when it holds no folder).
std::string program_file(std::string_view argv0);

/// The running program's own executable file with every symbolic link resolved, as the system
/// knows it (not as argument 0 names it); empty when the system cannot tell.
std::string running_program_file();

/// The per-user folder for cached data, where the launcher unpacks ("{CACHE_DIR}"); empty if unknown.
std::string user_cache_folder();

/// Whether `path` is `folder` or lies below it, compared as this system compares file names; both
/// are made absolute, "." and ".." resolved and links followed where they exist.
bool is_within(const std::string& path, const std::string& folder);

/// The per-user folder for application settings.
std::string app_data_folder();

/// The platform's line end for text files.
std::string_view text_line_end();

}  // namespace keyspark
