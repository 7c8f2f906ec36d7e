#include "payload_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <numeric>

#include "test_data.h"

namespace keyspark::launcher {
namespace {

std::vector<unsigned char> frame_of(std::span<const unsigned char> content, int level = 3,
                                    pack::FrameChecksum checksum = pack::FrameChecksum::written) {
  auto payload = pack::payload_of_archive(content, level, checksum);
  return {payload.begin() + 3, payload.end()};
}

std::unique_ptr<PayloadReader> reader_of(std::span<const unsigned char> frame) {
  auto created = PayloadReader::create(frame);
  EXPECT_TRUE(created.ok());
  return std::move(created.value());
}

void expect_decode_failure(const Status& status) {
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), Failure::fatal("Error, couldn't decode attached data."));
  EXPECT_EQ(status.failure().report, "Error, couldn't decode attached data.\n");
}

TEST(PayloadReader, DeliversTheContentInAnyPieceSizes) {
  constexpr std::uint32_t kSeed = 12345;
  std::printf("seed %u\n", kSeed);
  // Zeros compress so well that the decoder can hold output beyond a full window after taking its
  // input, which the reader must still fetch; random bytes need many calls' worth of input.
  const std::vector<unsigned char> zeros(3 * PayloadReader::kWindowSize + 5, 0);
  const auto random = pack::random_bytes(2 * PayloadReader::kWindowSize + 77, kSeed);
  for (const auto* content : {&zeros, &random}) {
    const auto frame = frame_of(*content);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{32768}, PayloadReader::kWindowSize,
                                    PayloadReader::kWindowSize + 1, content->size()}) {
      auto reader = reader_of(frame);
      std::vector<unsigned char> read(content->size());
      for (std::size_t at = 0; at < read.size(); at += piece) {
        ASSERT_TRUE(reader->read_exact(read.data() + at, std::min(piece, read.size() - at)).ok());
      }
      EXPECT_TRUE(read == *content) << "piece " << piece << ", content " << content->size();
      unsigned char beyond;
      expect_decode_failure(reader->read_exact(&beyond, 1));
    }
  }
}

TEST(PayloadReader, SkipsAcrossWindowsAndReadsOnCorrectly) {
  std::vector<unsigned char> content(5 * PayloadReader::kWindowSize);
  std::iota(content.begin(), content.end(), 0);  // bytes 0..255 repeating: each offset recognisable mod 256
  const auto frame = frame_of(content);
  auto reader = reader_of(frame);
  std::size_t at = 0;
  for (const std::uint64_t skip : {std::uint64_t{3}, std::uint64_t{PayloadReader::kWindowSize - 4},
                                   std::uint64_t{2 * PayloadReader::kWindowSize}, std::uint64_t{0}}) {
    ASSERT_TRUE(reader->skip_bytes(skip).ok());
    at += skip;
    unsigned char next[3];
    ASSERT_TRUE(reader->read_exact(next, 3).ok());
    EXPECT_EQ(next[0], content[at]) << at;
    EXPECT_EQ(next[2], content[at + 2]) << at;
    at += 3;
  }
  expect_decode_failure(reader->skip_bytes(content.size() - at + 1));
}

TEST(PayloadReader, AFrameCutShortFailsInsteadOfWaiting) {
  const auto content = pack::random_bytes(400000, 3);
  const auto frame = frame_of(content);
  // The last 4 bytes are the checksum, which only finishing reaches; every other cut shows in the read.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{5}, frame.size() / 2, frame.size() - 5,
                                 frame.size() - 1}) {
    auto reader = reader_of(std::span(frame).first(keep));
    std::vector<unsigned char> read(content.size());
    const Status status = reader->read_exact(read.data(), read.size());
    if (keep < frame.size() - 4) {
      expect_decode_failure(status);
    } else {
      ASSERT_TRUE(status.ok()) << keep;
      expect_decode_failure(reader->finish());
    }
  }
}

TEST(PayloadReader, DamagedDataFails) {
  const auto content = pack::random_bytes(100000, 4);
  auto frame = frame_of(content);
  // Give the first block the reserved block type (RFC 8878): the frame header's size comes first.
  const unsigned char descriptor = frame[4];
  const bool single_segment = (descriptor >> 5) & 1;
  const std::size_t content_size_bytes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  const std::size_t dictionary_id_bytes[] = {0, 1, 2, 4};
  const std::size_t block = 4 + 1 + (single_segment ? 0 : 1) + dictionary_id_bytes[descriptor & 3] +
                            content_size_bytes[descriptor >> 6];
  frame[block] |= 0x06;
  auto reader = reader_of(frame);
  std::vector<unsigned char> read(content.size());
  expect_decode_failure(reader->read_exact(read.data(), read.size()));
}

TEST(PayloadReader, FinishingChecksThatTheFrameEndsWithItsChecksumIntact) {
  // Content that ends with a window and content that does not.
  for (const std::size_t size : {3 * PayloadReader::kWindowSize, 3 * PayloadReader::kWindowSize + 5}) {
    const std::vector<unsigned char> content(size, 'z');
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ASSERT_NE(context, nullptr);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::vector<unsigned char> good(ZSTD_compressBound(size));
    const std::size_t n = ZSTD_compress2(context, good.data(), good.size(), content.data(), size);
    ZSTD_freeCCtx(context);
    ASSERT_FALSE(ZSTD_isError(n));
    good.resize(n);
    std::vector<unsigned char> wrong_checksum = good;
    wrong_checksum.back() ^= 0x80;
    const std::vector<unsigned char> checksum_cut(good.begin(), good.end() - 2);

    struct Case {
      std::string name;
      std::span<const unsigned char> frame;
      bool sound;
    } cases[] = {
        {"intact", good, true}, {"wrong checksum", wrong_checksum, false}, {"checksum cut", checksum_cut, false}};
    for (const auto& c : cases) {
      auto reader = reader_of(c.frame);
      std::vector<unsigned char> read(size);
      const Status read_status = reader->read_exact(read.data(), size);
      const Status finish_status = read_status.ok() ? reader->finish() : read_status;
      if (c.sound) {
        EXPECT_TRUE(finish_status.ok()) << size;
        EXPECT_TRUE(read == content) << size;
      } else {
        expect_decode_failure(finish_status);
      }
    }
  }
}

TEST(PayloadReader, AFrameWithoutAContentChecksumIsRefusedBeforeItsFirstByte) {
  const auto content = pack::random_bytes(1000, 9);
  const auto with_checksum = frame_of(content);
  // The same frame with its checksum taken off: the descriptor's flag (RFC 8878) and the last 4 bytes.
  std::vector<unsigned char> checksum_removed(with_checksum.begin(), with_checksum.end() - 4);
  checksum_removed[4] &= static_cast<unsigned char>(~0x04);
  struct Case {
    std::string name;
    std::vector<unsigned char> frame;
    bool accepted;
  } cases[] = {
      {"written with a checksum", with_checksum, true},
      {"written without a checksum", frame_of(content, 3, pack::FrameChecksum::left_out), false},
      {"checksum removed after packing", checksum_removed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = reader_of(c.frame);
    std::vector<unsigned char> read(content.size());
    const Status status = reader->read_exact(read.data(), 1);
    if (c.accepted) {
      EXPECT_TRUE(status.ok());
      EXPECT_TRUE(reader->read_exact(read.data() + 1, read.size() - 1).ok() && reader->finish().ok());
      EXPECT_TRUE(read == content);
    } else {
      expect_decode_failure(status);
    }
  }
}

TEST(PayloadReader, FinishingDropsWhatTheFrameHoldsAfterTheRead) {
  const auto content = pack::random_bytes(PayloadReader::kWindowSize + 100, 8);
  const auto frame = frame_of(content);
  auto reader = reader_of(frame);
  unsigned char first[10];
  ASSERT_TRUE(reader->read_exact(first, sizeof first).ok());
  EXPECT_TRUE(reader->finish().ok());
  EXPECT_TRUE(reader->finish().ok()) << "a finished reader stays finished";
  expect_decode_failure(reader->read_exact(first, 1));
}

TEST(PayloadReader, NeverReadsBytesAfterTheFrame) {
  // What follows the frame is another valid frame: a reader that looked past the end would decode it.
  const std::vector<unsigned char> first = {'o', 'n', 'e'};
  const std::vector<unsigned char> second = {'t', 'w', 'o'};
  auto frames = frame_of(first);
  const auto more = frame_of(second);
  frames.insert(frames.end(), more.begin(), more.end());
  auto reader = reader_of(frames);
  unsigned char read[3];
  ASSERT_TRUE(reader->read_exact(read, 3).ok());
  EXPECT_TRUE(std::equal(read, read + 3, first.begin()));
  expect_decode_failure(reader->read_exact(read, 1));
}

}  // namespace
}  // namespace keyspark::launcher
