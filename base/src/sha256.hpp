// Streaming SHA-256 (FIPS 180-4).
//
// The block function is picked once per process: the x86 SHA extensions when
// the CPU has them, a portable one otherwise. Both give the same digests; a
// hasher built with force_portable = true always takes the portable one, which
// lets a test compare the two in one process.
//
// A Sha256 is a plain value: copying one copies the absorbed prefix, so callers
// that hash many messages with a common prefix feed the prefix once and copy.
// Not safe for concurrent use of one object; distinct objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace base {

class Sha256 {
 public:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kDigestSize = 32;
  using Digest = std::array<uint8_t, kDigestSize>;

  explicit Sha256(bool force_portable = false) noexcept;

  void update(const void* data, size_t len) noexcept {
    // Most ids are a handful of short parts; keep their path free of calls
    // other than the copy.
    if (len < kBlockSize - fill_) {
      if (len != 0) std::memcpy(buf_ + fill_, data, len);  // data may be null when len is 0
      fill_ += static_cast<uint32_t>(len);
      total_ += len;
      return;
    }
    update_blocks(static_cast<const uint8_t*>(data), len);
  }
  void update(std::string_view s) noexcept { update(s.data(), s.size()); }
  void update_u32le(uint32_t v) noexcept {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    update(b, 4);
  }

  // Pads and answers the digest; the hasher must not be fed afterwards.
  Digest final() noexcept;

  // True when the SHA-extension block function is the default one here.
  static bool accelerated() noexcept;

 private:
  using CompressFn = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);
  void update_blocks(const uint8_t* data, size_t len) noexcept;

  uint32_t state_[8];
  uint64_t total_ = 0;   // bytes fed so far
  uint32_t fill_ = 0;    // bytes waiting in buf_
  CompressFn compress_;
  uint8_t buf_[kBlockSize];
};

// One-shot digest of a whole message.
Sha256::Digest sha256(std::span<const uint8_t> data, bool force_portable = false) noexcept;

}  // namespace base
