#include "payload_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace keyspark::launcher {
namespace {

constexpr const char* kDecodeFailed = "Error, couldn't decode attached data.";

/// Whether the frame begins with a zstd frame header that announces a content checksum (RFC 8878:
/// the magic number, then the descriptor, whose bit 2 is the checksum flag). Without the checksum a
/// damaged name, which no record CRC covers, would put a file under a wrong name.
bool announces_checksum(std::span<const unsigned char> frame) {
  if (frame.size() < 5) return false;
  std::uint32_t magic = 0;
  for (int i = 3; i >= 0; --i) magic = (magic << 8) | frame[static_cast<std::size_t>(i)];
  return magic == ZSTD_MAGICNUMBER && (frame[4] & 0x04) != 0;
}

}  // namespace

Expected<std::unique_ptr<PayloadReader>> PayloadReader::create(std::span<const unsigned char> frame) {
  std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kWindowSize]);
  ZSTD_DCtx* decoder = window ? ZSTD_createDCtx() : nullptr;
  if (decoder == nullptr) return Failure::fatal("Error, couldn't allocate memory.");
  return std::unique_ptr<PayloadReader>(new PayloadReader(frame, decoder, std::move(window)));
}

PayloadReader::PayloadReader(std::span<const unsigned char> frame, ZSTD_DCtx_s* decoder,
                             std::unique_ptr<unsigned char[]> window)
    : frame_(frame), decoder_(decoder), window_(std::move(window)) {}

PayloadReader::~PayloadReader() { ZSTD_freeDCtx(decoder_); }

Status PayloadReader::decode() {
  // The archive goes on past the frame's end, or there is nothing left to decode.
  if (frame_ended_ || (consumed_ == frame_.size() && !window_was_full_)) return Failure::fatal(kDecodeFailed);
  if (consumed_ == 0 && !announces_checksum(frame_)) return Failure::fatal(kDecodeFailed);
  ZSTD_inBuffer input{frame_.data(), frame_.size(), consumed_};
  ZSTD_outBuffer output{window_.get(), kWindowSize, 0};
  const std::size_t result = ZSTD_decompressStream(decoder_, &output, &input);
  if (ZSTD_isError(result)) return Failure::fatal(kDecodeFailed);
  // A call that neither takes input nor gives output would repeat forever.
  if (output.pos == 0 && input.pos == consumed_ && !window_was_full_) return Failure::fatal(kDecodeFailed);
  consumed_ = input.pos;
  filled_ = output.pos;
  position_ = 0;
  frame_ended_ = result == 0;
  window_was_full_ = filled_ == kWindowSize && !frame_ended_;
  return Status::success();
}

Status PayloadReader::refill() {
  while (position_ >= filled_) {
    if (Status status = decode(); !status.ok()) return status;
  }
  return Status::success();
}

Status PayloadReader::read_exact(void* destination, std::size_t size) {
  auto* out = static_cast<unsigned char*>(destination);
  while (size > 0) {
    if (Status status = refill(); !status.ok()) return status;
    const std::size_t k = std::min(filled_ - position_, size);
    std::memcpy(out, window_.get() + position_, k);
    position_ += k;
    out += k;
    size -= k;
  }
  return Status::success();
}

Status PayloadReader::skip_bytes(std::uint64_t size) {
  while (size > 0) {
    if (Status status = refill(); !status.ok()) return status;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(filled_ - position_, size));
    position_ += k;
    size -= k;
  }
  return Status::success();
}

Status PayloadReader::finish() {
  // The checksum follows the last block: only a decoder that reached the frame's end has checked it.
  while (!frame_ended_) {
    if (Status status = decode(); !status.ok()) return status;
  }
  position_ = filled_;
  return Status::success();
}

}  // namespace keyspark::launcher
