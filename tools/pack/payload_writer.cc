/*
 * Builds the payload as a stream: each file becomes a header and its data, fed straight into one
 * zstd frame behind the "QZY" prefix. `add` converts and checks the name before anything is
 * compressed, then passes header and data to `compress`, which appends the output to `payload_`.
 * `finish` sends the end marker and closes the frame, so it must be called once, after the last
 * `add`. Compression errors are kept in `error_` and returned by later calls that reach
 * `compress`.
 */
#include "payload_writer.h"

#include <zlib.h>
#include <zstd.h>

namespace keyspark::pack {
namespace {

constexpr std::size_t kNameCapacity = 1024;  // UTF-16 units the launcher reserves, NUL included

// Low byte first on any host: 0x8FB09B5D in 4 bytes becomes 5D 9B B0 8F.
void append_le(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

/// Decodes one UTF-8 sequence at text[i]; none when it is malformed, overlong or a surrogate.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length; 0 marks a stray continuation byte or a lead byte of 0xF8 and
  // above.
  int length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
  char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length. C0 AF decodes to 0x2F, below 0x80, and is refused; otherwise a '/' would
  // slip past the separator check in `archive_name`.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

/// A record without its data: name, NUL unit, size, stored CRC.
std::vector<unsigned char> record_header(const std::u16string& name, std::uint64_t size, std::uint32_t crc) {
  std::vector<unsigned char> header;
  for (const char16_t unit : name) append_le(header, unit, 2);
  append_le(header, 0, 2);
  append_le(header, size, 8);
  append_le(header, crc, 4);
  return header;
}

}  // namespace

std::uint32_t stored_crc(std::span<const unsigned char> data) {
  // The CRC of no data is 0, so an empty file is stored with 1.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::size_t offset = 0;
  while (offset < data.size()) {  // zlib takes 32-bit lengths
    const std::size_t n = std::min<std::size_t>(data.size() - offset, 1u << 30);
    crc = ::crc32(crc, data.data() + offset, static_cast<uInt>(n));
    offset += n;
  }
  return crc == 0 ? 1 : static_cast<std::uint32_t>(crc);
}

std::optional<std::string> archive_name(std::string_view path, std::u16string& name) {
  // On an error `name` may hold a partly converted path, so callers must not use it.
  name.clear();
  const std::string quoted = "'" + std::string(path) + "'";
  if (path.empty()) return "empty file name";
  if (path.front() == '/' || path.front() == '\\') return "file name " + quoted + " is not relative";
  std::size_t component_start = 0;
  // Runs once more at the end of the path to check the last component; for "a/" that one is empty,
  // so the name is refused.
  for (std::size_t i = 0; i <= path.size();) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const std::string_view component = path.substr(component_start, i - component_start);
      if (component.empty() || component == "." || component == "..") {
        return "file name " + quoted + " has an empty, '.' or '..' folder";
      }
      if (i < path.size()) name += u'\\';
      component_start = ++i;
      continue;
    }
    if (path[i] == '\0') return "file name " + quoted + " holds a NUL";
    const auto cp = next_code_point(path, i);
    if (!cp) return "file name " + quoted + " is not UTF-8";
    if (*cp >= 0x10000) {
      // U+1D11E leaves 0xD11E after the subtraction, whose upper and lower ten bits give D834
      // DD1E.
      name += static_cast<char16_t>(0xD800 + ((*cp - 0x10000) >> 10));
      name += static_cast<char16_t>(0xDC00 + ((*cp - 0x10000) & 0x3FF));
    } else {
      name += static_cast<char16_t>(*cp);
    }
  }
  // Counts converted units, with one added for the NUL: 1023 fit, 1024 do not, and a surrogate
  // pair counts as two.
  if (name.size() + 1 > kNameCapacity) return "file name " + quoted + " is longer than 1023 UTF-16 units";
  return std::nullopt;
}

void append_record(std::vector<unsigned char>& archive, const std::u16string& name,
                   std::span<const unsigned char> data) {
  const std::vector<unsigned char> header = record_header(name, data.size(), stored_crc(data));
  archive.insert(archive.end(), header.begin(), header.end());
  archive.insert(archive.end(), data.begin(), data.end());
}

PayloadWriter::PayloadWriter(int level) : context_(ZSTD_createCCtx()), payload_{'Q', 'Z', 'Y'} {
  // A constructor cannot return the error, so it is stored and comes back from the first
  // `compress`.
  if (context_ == nullptr) {
    error_ = "cannot create a zstd compression context";
    return;
  }
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  // The launcher trusts nothing it unpacks until the frame's checksum has matched.
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
}

// zstd accepts a null context here, so a failed creation needs no special case.
PayloadWriter::~PayloadWriter() { ZSTD_freeCCtx(context_); }

std::optional<std::string> PayloadWriter::compress(std::span<const unsigned char> bytes, bool last) {
  if (error_) return error_;
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  std::vector<unsigned char> buffer(ZSTD_CStreamOutSize());
  for (;;) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) {
      error_ = std::string("zstd compression failed: ") + ZSTD_getErrorName(left);
      return error_;
    }
    payload_.insert(payload_.end(), buffer.data(), buffer.data() + output.pos);
    // When ending, 0 means the frame is fully flushed. Otherwise it is enough that the input is
    // consumed, as zstd may hold back output until a later call.
    if (last ? left == 0 : input.pos == input.size) return std::nullopt;
  }
}

std::optional<std::string> PayloadWriter::add(std::string_view name, std::span<const unsigned char> data) {
  std::u16string units;
  if (auto error = archive_name(name, units)) return error;
  // Compares converted names, so "a/b" and "a\b" collide.
  if (!names_.insert(units).second) return "file name '" + std::string(name) + "' appears twice";
  if (auto error = compress(record_header(units, data.size(), stored_crc(data)), false)) return error;
  return compress(data, false);
}

std::optional<std::string> PayloadWriter::finish() {
  // A NUL unit where a name would start; names are never empty, so no record added here begins
  // this way.
  static constexpr unsigned char kEndMarker[2] = {0, 0};
  return compress(kEndMarker, true);
}

}  // namespace keyspark::pack
