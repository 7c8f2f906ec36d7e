#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_data.h"

namespace keyspark::launcher {
namespace {

TEST(Crc32, MatchesZlibForEveryLengthAndAlignmentAroundTheBlockSizes) {
  constexpr std::uint32_t kSeed = 20240601;
  std::printf("seed %u\n", kSeed);
  const auto data = pack::random_bytes((1 << 20) + 64, kSeed);
  const std::size_t lengths[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4096, (1 << 20) + 7};
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (const std::size_t length : lengths) {
      const unsigned char* p = data.data() + offset;
      const auto expected = static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(length)));
      EXPECT_EQ(crc32(p, length), expected) << "offset " << offset << " length " << length;
      EXPECT_EQ(crc32_portable(p, length), expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(Crc32, ContinuesFromThePreviousPiece) {
  const auto data = pack::random_bytes(10000, 7);
  const std::uint32_t whole = crc32(data.data(), data.size());
  for (const std::size_t split : {1u, 64u, 100u, 4999u, 9999u}) {
    EXPECT_EQ(crc32(data.data() + split, data.size() - split, crc32(data.data(), split)), whole) << split;
  }
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);  // the standard check value
}

}  // namespace
}  // namespace keyspark::launcher
