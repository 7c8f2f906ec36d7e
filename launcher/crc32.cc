#include "crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace keyspark::launcher {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;  // reflected 0x04C11DB7

// table[k][b] is the register after byte b followed by k zero bytes, for slice-by-16.
constexpr std::array<std::array<std::uint32_t, 256>, 16> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 16> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t r = b;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1u) ? kPolynomial : 0u);
    table[0][b] = r;
  }
  for (std::size_t k = 1; k < 16; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = table[k - 1][b];
      table[k][b] = (prev >> 8) ^ table[0][prev & 0xFFu];
    }
  }
  return table;
}

constexpr auto kTable = make_tables();

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

std::uint32_t update_portable(std::uint32_t state, const unsigned char* p, std::size_t n) {
  while (n >= 16) {
    const std::uint32_t w0 = load32(p) ^ state;
    const std::uint32_t w1 = load32(p + 4);
    const std::uint32_t w2 = load32(p + 8);
    const std::uint32_t w3 = load32(p + 12);
    state = kTable[15][w0 & 0xFF] ^ kTable[14][(w0 >> 8) & 0xFF] ^ kTable[13][(w0 >> 16) & 0xFF] ^
            kTable[12][w0 >> 24] ^ kTable[11][w1 & 0xFF] ^ kTable[10][(w1 >> 8) & 0xFF] ^
            kTable[9][(w1 >> 16) & 0xFF] ^ kTable[8][w1 >> 24] ^ kTable[7][w2 & 0xFF] ^
            kTable[6][(w2 >> 8) & 0xFF] ^ kTable[5][(w2 >> 16) & 0xFF] ^ kTable[4][w2 >> 24] ^
            kTable[3][w3 & 0xFF] ^ kTable[2][(w3 >> 8) & 0xFF] ^ kTable[1][(w3 >> 16) & 0xFF] ^
            kTable[0][w3 >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) state = (state >> 8) ^ kTable[0][(state ^ *p++) & 0xFF];
  return state;
}

}  // namespace

std::uint32_t crc32_portable(const void* data, std::size_t size, std::uint32_t crc) {
  return ~update_portable(~crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
  static const bool clmul = detail::has_clmul();
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t state = ~crc;
  if (clmul && size >= 64) {
    const std::size_t blocks = size & ~static_cast<std::size_t>(15);
    state = detail::crc32_clmul_blocks(p, blocks, state);
    p += blocks;
    size -= blocks;
  }
  return ~update_portable(state, p, size);
}

}  // namespace keyspark::launcher
