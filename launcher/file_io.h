// Files of the target directory: the CRC-32 of what is on disk, and writing a file anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "status.h"

namespace keyspark::launcher {

/// CRC-32 of the file now on disk, read through a read-only memory map, with 0 stored as 1.
/// 0 when there is no usable file: missing, unreadable, not a regular file, empty, or a symbolic
/// link, which is never followed and so is replaced like a missing file.
std::uint32_t existing_file_crc32(const std::string& path);

/// Lets the program file be started even if it lost its execute permission; best effort.
void make_executable(const std::string& path);

/// The process id in a temporary file's name ("<name>.tmp<pid>.<8 hex digits>", as OutputFile
/// makes them); none for any other name.
std::optional<long> temporary_file_owner(std::string_view name);

/// Removes the temporary files in the folder (not below it) of runs whose process is gone, such as
/// a start killed while it unpacked. Those of running processes, this one included, stay: another
/// start of the same version may be unpacking beside this one. Best effort.
void remove_stale_temporary_files(const std::string& folder);

/// A file's new content, written under a temporary name of its own in the file's folder and then
/// renamed over the file. The file's own name thus never holds a partial file, and no other run can
/// be executing what is being written. The temporary file is removed unless it was put in place.
/// Once in place, the file can still be taken back (`undo`) until the run keeps it (`keep`).
class OutputFile {
 public:
  /// Creates the temporary file for `path`; `executable` for the program file. `path` is not touched.
  static Expected<OutputFile> create(const std::string& path, bool executable);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  /// Writes all the bytes or fails with the unpack report.
  Status write(const void* data, std::size_t size);
  /// Closes the file; an error the system reports only now counts as a failed write.
  Status close();
  /// Renames the closed file over its own name, replacing whatever is there, a symbolic link included.
  /// What was there is kept under a temporary name of its own where the system allows, for `undo`.
  Status put_in_place();
  /// After put_in_place: puts back what was at the file's name, or removes the new file where
  /// nothing was there or nothing could be kept. Best effort.
  void undo();
  /// After put_in_place: the new file stays; what it replaced goes for good.
  void keep();

  /// The file's own name.
  const std::string& path() const { return path_; }
  /// Where the content is written until it is put in place.
  const std::string& temporary_path() const { return temporary_path_; }

 private:
  OutputFile(int fd, std::string path, std::string temporary_path)
      : fd_(fd), path_(std::move(path)), temporary_path_(std::move(temporary_path)) {}
  int fd_ = -1;
  std::string path_;
  std::string temporary_path_;  ///< empty once put in place or handed to another object
  bool placed_ = false;         ///< put in place by this object, not yet kept or undone
  std::string replaced_path_;   ///< where the file it replaced waits; empty when none was kept
};

}  // namespace keyspark::launcher
