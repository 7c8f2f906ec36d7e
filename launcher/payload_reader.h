// Reading the archive out of the payload's zstd frame, as a stream through a fixed window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "status.h"

struct ZSTD_DCtx_s;

namespace keyspark::launcher {

/// Decodes the archive on demand into a 128 KiB window; the whole archive is never in memory.
class PayloadReader {
 public:
  static constexpr std::size_t kWindowSize = 131072;

  /// A reader of the frame (the payload after its header), or the allocation failure. A frame without
  /// a content checksum fails on the first read, as a damaged one does: nothing of it is trusted.
  static Expected<std::unique_ptr<PayloadReader>> create(std::span<const unsigned char> frame);
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  /// Copies exactly `size` archive bytes to the destination, decoding more as needed.
  Status read_exact(void* destination, std::size_t size);
  /// Reads past `size` archive bytes without keeping them.
  Status skip_bytes(std::uint64_t size);
  /// Decodes on to the end of the frame, dropping what it still holds, so that the decoder checks the
  /// frame's checksum; fails when the frame is damaged or ends too soon.
  Status finish();

 private:
  PayloadReader(std::span<const unsigned char> frame, ZSTD_DCtx_s* decoder, std::unique_ptr<unsigned char[]> window);
  /// Makes sure the window holds unread bytes; fails when the frame is damaged or ends too soon.
  Status refill();
  /// One decoder call into the empty window; fails when the frame is damaged, complete or cut short.
  Status decode();

  std::span<const unsigned char> frame_;
  std::size_t consumed_ = 0;  ///< frame bytes the decoder has taken
  ZSTD_DCtx_s* decoder_;
  std::unique_ptr<unsigned char[]> window_;
  std::size_t filled_ = 0;
  std::size_t position_ = 0;
  bool window_was_full_ = false;  ///< the decoder may hold output it has not written yet
  bool frame_ended_ = false;      ///< the frame is complete: bytes after it are never read
};

}  // namespace keyspark::launcher
