// The pixels of one frame, shared by whoever holds the frame: 8-bit B, G, R,
// A rows (opaque), top to bottom without gaps. A frame read from a window can
// be handed over where the read put it (a shared-memory segment, the frame's
// for as long as it is held), each pixel's fourth byte still padding: that
// byte is set the first time anyone asks for the pixels, once, on the asking
// thread, so a frame that nobody looks at is never walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::window_system {

class FramePixels {
 public:
  FramePixels() = default;
  // Pixels that are already opaque.
  explicit FramePixels(std::vector<std::uint8_t> bgra)
      : owned_(std::move(bgra)), bytes_(owned_.data()), size_(owned_.size()) {}
  // `size` bytes at `bytes`, little-endian 32-bit B, G, R, padding pixels,
  // which `keep` keeps valid and which nothing else writes while this lives.
  FramePixels(std::shared_ptr<void> keep, std::uint8_t* bytes, std::size_t size)
      : keep_(std::move(keep)), bytes_(bytes), size_(size), padded_(true) {}
  FramePixels(const FramePixels&) = delete;
  FramePixels& operator=(const FramePixels&) = delete;

  // The pixels, opaque.
  const std::uint8_t* data() const {
    if (padded_) std::call_once(opaque_, [this] { make_opaque(bytes_, size_); });
    return bytes_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t at) const { return data()[at]; }
  std::vector<std::uint8_t> copy() const { return {begin(), end()}; }

  // Sets the fourth byte of each of the `size` / 4 pixels at `bytes`.
  static void make_opaque(std::uint8_t* bytes, std::size_t size) {
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; at + 16 <= size; at += 16) {
      auto* where = reinterpret_cast<__m128i*>(bytes + at);
      _mm_storeu_si128(where, _mm_or_si128(_mm_loadu_si128(where), alpha));
    }
#endif
    for (; at + 4 <= size; at += 4) bytes[at + 3] = 0xff;
  }

 private:
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<void> keep_;
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  bool padded_ = false;
  mutable std::once_flag opaque_;
};

}  // namespace platform::window_system
