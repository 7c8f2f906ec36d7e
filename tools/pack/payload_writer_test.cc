/*
 * Checks the payload format against bytes written out by hand, and the name rules against tables
 * of accepted and refused paths. The payload test decodes the frame with zstd's own streaming
 * decoder, so an error in the writer cannot be hidden by a matching one in a reader. Expected CRC
 * values and error texts are literals for the same reason. Each test builds its own writer or
 * strings, so the order of the tests does not matter.
 */
#include "payload_writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "test_data.h"

namespace keyspark::pack {
namespace {

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

/// The archive inside a payload, decoded with the plain streaming decoder.
std::vector<unsigned char> archive_of(const std::vector<unsigned char>& payload) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // Skips the three bytes of "QZY"; the payload must be at least that long or the size wraps
  // around.
  ZSTD_inBuffer input{payload.data() + 3, payload.size() - 3, 0};
  std::vector<unsigned char> archive;
  std::vector<unsigned char> buffer(ZSTD_DStreamOutSize());
  // zstd returns 0 once a frame is complete, so any other value starts the loop.
  std::size_t result = 1;
  while (result != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) break;
    archive.insert(archive.end(), buffer.data(), buffer.data() + output.pos);
  }
  ZSTD_freeDCtx(context);
  EXPECT_FALSE(ZSTD_isError(result)) << ZSTD_getErrorName(result);
  // Decoding stops at the end of the first frame, so extra bytes would remain unread and show up
  // here.
  EXPECT_EQ(input.pos, input.size) << "one frame and nothing after it";
  return archive;
}

TEST(PayloadWriter, WritesHeaderFrameRecordsAndEndMarkerByteForByte) {
  PayloadWriter writer(3);
  ASSERT_EQ(writer.add("prog", bytes("MZ")), std::nullopt);
  // C3 A9 is U+00E9, stored as the unit E9 00. The empty data covers a record that is only a
  // header.
  ASSERT_EQ(writer.add("doc/\xC3\xA9", bytes("")), std::nullopt);
  ASSERT_EQ(writer.finish(), std::nullopt);
  const auto& payload = writer.payload();
  // An assertion rather than an expectation, since the next lines read past the prefix.
  ASSERT_GE(payload.size(), 3u);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 3), "QZY");

  // The writer streams its input, so the total is not known when the frame header is written; a
  // reader cannot size its buffer from it.
  EXPECT_EQ(ZSTD_getFrameContentSize(payload.data() + 3, payload.size() - 3), ZSTD_CONTENTSIZE_UNKNOWN);
  // The magic number takes four bytes, so the descriptor is at offset 7; bit 2 of it is the
  // checksum flag.
  const unsigned char descriptor = payload[3 + 4];  // after the frame's magic number (RFC 8878)
  EXPECT_EQ(descriptor & 0x04, 0x04) << "the frame carries its content checksum";

  const std::vector<unsigned char> expected = {
      'p', 0, 'r', 0, 'o', 0, 'g', 0, 0, 0,  // name, NUL unit
      2, 0, 0, 0, 0, 0, 0, 0,                // size
      0x5D, 0x9B, 0xB0, 0x8F,                // CRC-32 of "MZ", 0x8FB09B5D
      'M', 'Z',                              //
      'd', 0, 'o', 0, 'c', 0, '\\', 0, 0xE9, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0,  // an empty file
      1, 0, 0, 0,              // its CRC-32 is 0, stored as 1
      0, 0};                   // end marker
  EXPECT_EQ(archive_of(payload), expected);
}

TEST(PayloadWriter, StoresACrcOfZeroAsOne) {
  const auto data = with_crc32_zero(bytes("data"));
  EXPECT_EQ(stored_crc(data), 1u);
  // The well-known check value of CRC-32 shows that a value other than 0 is stored unchanged.
  EXPECT_EQ(stored_crc(bytes("123456789")), 0xCBF43926u);
}

TEST(PayloadWriter, RefusesARepeatedName) {
  PayloadWriter writer(1);
  ASSERT_EQ(writer.add("a/b", bytes("1")), std::nullopt);
  // Both separators become a backslash, so the two spellings name the same record. The message
  // quotes the path as it was given.
  EXPECT_EQ(writer.add("a\\b", bytes("2")), "file name 'a\\b' appears twice");
}

TEST(ArchiveName, ConvertsUtf8PathsToUtf16WithBackslashes) {
  // The last case sits on the limit: 1023 units and the NUL fill the 1024 exactly.
  struct Case {
    std::string path;
    std::u16string name;
  } cases[] = {
      {"Keyspark", u"Keyspark"},
      {"tcl/tzdata/Atlantic/Madeira", u"tcl\\tzdata\\Atlantic\\Madeira"},
      {"tcl\\init.tcl", u"tcl\\init.tcl"},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},  // outside the BMP: a surrogate pair
      {std::string(1023, 'x'), std::u16string(1023, u'x')},
  };
  for (const auto& c : cases) {
    std::u16string name;
    EXPECT_EQ(archive_name(c.path, name), std::nullopt) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

TEST(ArchiveName, RefusesNamesTheLauncherCannotPlaceBelowItsFolder) {
  // The NUL case gives explicit lengths, 3 for the path and 27 for the message, because a plain
  // literal would be cut at its NUL.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "empty file name"},
      {"/etc/passwd", "file name '/etc/passwd' is not relative"},
      {"a//b", "file name 'a//b' has an empty, '.' or '..' folder"},
      {"a/", "file name 'a/' has an empty, '.' or '..' folder"},
      {"../x", "file name '../x' has an empty, '.' or '..' folder"},
      {"a/./b", "file name 'a/./b' has an empty, '.' or '..' folder"},
      {"bad\xFF", "file name 'bad\xFF' is not UTF-8"},
      {"over\xC0\xAF", "file name 'over\xC0\xAF' is not UTF-8"},  // overlong '/'
      {std::string(1024, 'x'), "file name '" + std::string(1024, 'x') + "' is longer than 1023 UTF-16 units"},
      {std::string("a\0b", 3), std::string("file name 'a\0b' holds a NUL", 27)},
  };
  for (const auto& c : cases) {
    std::u16string name;
    EXPECT_EQ(archive_name(c.path, name), c.error);
  }
}

}  // namespace
}  // namespace keyspark::pack
