/*
 * Makes test input that the packer itself would not produce on demand: repeatable noise, data with
 * a forced CRC, and payloads around arbitrary archive bytes. The functions share no state, and
 * failures are thrown as exceptions.
 */
#include "test_data.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <random>
#include <stdexcept>

namespace keyspark::pack {

std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<unsigned char> bytes(size);
  // The standard fixes the output of `mt19937`, so a seed gives the same bytes on every platform;
  // a distribution would not promise that.
  for (auto& b : bytes) b = static_cast<unsigned char>(generator() >> 24);
  return bytes;
}

std::vector<unsigned char> with_crc32_zero(std::span<const unsigned char> prefix) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? 0xEDB88320u : 0u);
    table[n] = c;
  }
  // Work back from the wanted final register (~0) to the table indices of four more bytes,
  // then forward from the prefix's register to the bytes that select those indices.
  std::array<std::uint8_t, 4> index{};
  std::uint32_t wanted = 0xFFFFFFFFu;
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      // The top bytes of the 256 entries all differ, so exactly one index matches.
      if ((table[n] >> 24) == (wanted >> 24)) {
        index[k] = static_cast<std::uint8_t>(n);
        break;
      }
    }
    // Undoes one CRC step. The low byte stays unknown and is filled with 0, which is harmless:
    // after three steps the top byte, the only one compared, is still known.
    wanted = (wanted ^ table[index[k]]) << 8;
  }
  // zlib returns the complement of its register, so this inverts it back; an empty prefix gives
  // 0xFFFFFFFF, the starting register.
  std::uint32_t state = ~static_cast<std::uint32_t>(
      ::crc32(0L, prefix.data(), static_cast<uInt>(prefix.size())));
  std::vector<unsigned char> data(prefix.begin(), prefix.end());
  for (int k = 0; k < 4; ++k) {
    const auto byte = static_cast<std::uint8_t>((state ^ index[k]) & 0xFF);
    data.push_back(byte);
    state = (state >> 8) ^ table[index[k]];
  }
  if (::crc32(0L, data.data(), static_cast<uInt>(data.size())) != 0) throw std::logic_error("CRC forcing failed");
  return data;
}

std::vector<unsigned char> payload_of_archive(std::span<const unsigned char> archive, int level,
                                              FrameChecksum checksum) {
  std::vector<unsigned char> payload{'Q', 'Z', 'Y'};
  // Room for the worst case, so one call is enough; the vector is cut to the real size afterwards.
  payload.resize(3 + ZSTD_compressBound(archive.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) throw std::runtime_error("cannot create a zstd compression context");
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum == FrameChecksum::written ? 1 : 0);
  const std::size_t n = ZSTD_compress2(context, payload.data() + 3, payload.size() - 3, archive.data(), archive.size());
  // Freed before the result is tested, so the throw below does not leak the context.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  payload.resize(3 + n);
  return payload;
}

}  // namespace keyspark::pack
