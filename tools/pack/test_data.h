// Data for payload tests: reproducible bytes, and bytes whose CRC-32 is 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace keyspark::pack {

/// Incompressible bytes from a fixed seed.
std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed);

/// The prefix followed by the four bytes that make the standard CRC-32 of the whole 0.
std::vector<unsigned char> with_crc32_zero(std::span<const unsigned char> prefix);

/// Whether a frame carries the content checksum that the packer always writes.
enum class FrameChecksum { written, left_out };

/// A complete payload ("QZY" and one frame) holding exactly these archive bytes.
std::vector<unsigned char> payload_of_archive(std::span<const unsigned char> archive, int level = 3,
                                              FrameChecksum checksum = FrameChecksum::written);

}  // namespace keyspark::pack
