// The standard CRC-32 (ISO-HDLC, as zlib computes it), fast on large buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keyspark::launcher {

/// CRC-32 of the bytes, continuing from the CRC of the bytes before them (0 to start).
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

/// The same through the portable table method only; for tests and the benchmark.
std::uint32_t crc32_portable(const void* data, std::size_t size, std::uint32_t crc = 0);

namespace detail {
/// Folds 16-byte blocks with carry-less multiplication; size is a multiple of 16 and at least 64.
/// Takes and returns the raw register (not complemented). Only where `has_clmul` is true.
std::uint32_t crc32_clmul_blocks(const unsigned char* data, std::size_t size, std::uint32_t state);
/// Whether this processor and build can run `crc32_clmul_blocks`.
bool has_clmul();
}  // namespace detail

}  // namespace keyspark::launcher
