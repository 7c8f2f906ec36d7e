// Writing the launcher's payload: "QZY", then one zstd frame, with its checksum, holding the files as records.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;

namespace keyspark::pack {

/// The CRC-32 a record stores: the standard value of the data, with 0 stored as 1.
std::uint32_t stored_crc(std::span<const unsigned char> data);

/// Turns a relative UTF-8 path with '/' or '\' separators into the record name (UTF-16, backslashes).
/// Returns an error text for an empty, absolute or over-long name, an empty, "." or ".." component,
/// a NUL or text that is not UTF-8.
std::optional<std::string> archive_name(std::string_view path, std::u16string& name);

/// Appends one record to an uncompressed archive: name, NUL unit, 64-bit size, CRC, data.
void append_record(std::vector<unsigned char>& archive, const std::u16string& name,
                   std::span<const unsigned char> data);

/// Writes a payload, compressing the records as they are added; the first file added is the program.
class PayloadWriter {
 public:
  explicit PayloadWriter(int level = 19);
  ~PayloadWriter();
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  /// Adds one file under the name; an error text for a bad or repeated name.
  std::optional<std::string> add(std::string_view name, std::span<const unsigned char> data);
  /// Writes the end marker and ends the frame; an error text if compression failed.
  std::optional<std::string> finish();
  /// The payload so far; complete after `finish`.
  const std::vector<unsigned char>& payload() const { return payload_; }

 private:
  std::optional<std::string> compress(std::span<const unsigned char> bytes, bool last);

  ZSTD_CCtx_s* context_;
  std::vector<unsigned char> payload_;
  std::set<std::u16string> names_;
  std::optional<std::string> error_;
};

}  // namespace keyspark::pack
