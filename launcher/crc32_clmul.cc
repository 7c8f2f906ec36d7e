// CRC-32 by folding with carry-less multiplication (PCLMULQDQ) on x86-64: four 128-bit lanes
// are folded 64 bytes at a time, then into one lane, then reduced to 32 bits (Barrett).
#include "crc32.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace keyspark::launcher::detail {

bool has_clmul() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

// Only this code needs the instructions; the caller checks `has_clmul` first.
#pragma GCC push_options
#pragma GCC target("pclmul,sse4.1")

// Folding and reduction constants: powers of x modulo the polynomial, bit-reflected, for the
// distances 512 and 128 bits (four lanes, one lane) and 64 bits, then mu and P for Barrett.
constexpr std::size_t kPrefetchDistance = 2048;

std::uint32_t crc32_clmul_blocks(const unsigned char* data, std::size_t size, std::uint32_t state) {
  const __m128i fold_by_4 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i fold_by_1 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i fold_64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto fold = [](__m128i acc, __m128i next, __m128i k) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)),
                         next);
  };

  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  data += 64;
  size -= 64;
  while (size >= 64) {
    // Files come from the page cache, mostly not in the processor's caches, and the hardware
    // prefetcher stops at every 4 KiB page: fetch well ahead of the folding.
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance, _MM_HINT_T0);
    x1 = fold(x1, load(data), fold_by_4);
    x2 = fold(x2, load(data + 16), fold_by_4);
    x3 = fold(x3, load(data + 32), fold_by_4);
    x4 = fold(x4, load(data + 48), fold_by_4);
    data += 64;
    size -= 64;
  }
  x1 = fold(x1, x2, fold_by_1);
  x1 = fold(x1, x3, fold_by_1);
  x1 = fold(x1, x4, fold_by_1);
  while (size >= 16) {
    x1 = fold(x1, load(data), fold_by_1);
    data += 16;
    size -= 16;
  }

  // 128 bits to 64.
  __m128i x2r = _mm_clmulepi64_si128(x1, fold_by_1, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), fold_64, 0x00), x2r);

  // Barrett reduction to 32 bits.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}
#pragma GCC pop_options

}  // namespace keyspark::launcher::detail

#else

namespace keyspark::launcher::detail {
bool has_clmul() { return false; }
std::uint32_t crc32_clmul_blocks(const unsigned char*, std::size_t, std::uint32_t state) { return state; }
}  // namespace keyspark::launcher::detail

#endif
