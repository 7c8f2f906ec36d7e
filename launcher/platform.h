// The operating-system facts the launcher reads: its own file, the user's folders, process id, clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace keyspark::launcher {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

/// The launcher's own executable file, as a full path; none when the system cannot tell.
std::optional<std::string> module_file_name();

/// The folder for temporary files, possibly with a trailing separator; none when unknown.
std::optional<std::string> temp_folder();

/// The user's home folder; none when unknown.
std::optional<std::string> home_folder();

/// The user's folder for cached per-application data; none when unknown.
std::optional<std::string> cache_folder();

/// This process's id.
long current_process_id();

/// Whether a process with this id exists; true as well when the system will not tell.
bool process_is_running(long pid);

/// System time as 100-nanosecond intervals since 1 January 1601 UTC.
std::int64_t system_time_100ns();

/// A reading of the high-resolution counter; only its variation matters.
std::uint64_t high_resolution_counter();

/// The path made absolute against the working folder, with "." and ".." resolved in the text; none on failure.
std::optional<std::string> full_path(const std::string& path);

/// Result of creating one folder.
enum class MakeDirectory { created, already_exists, failed };

/// Creates one folder whose parent must exist, readable by its owner only (the XDG rule for the
/// folders of a user's cache).
MakeDirectory make_directory(const std::string& path);

/// Removes a folder if it is empty; best effort.
void remove_empty_directory(const std::string& path);

/// Whether a folder exists at the path.
bool is_directory(const std::string& path);

/// Whether the path names the root of a file system, which is never created.
bool is_volume_root(const std::string& path);

}  // namespace keyspark::launcher
