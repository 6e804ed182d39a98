// Frames on a ready link: a 32-byte header, then exactly as many payload
// bytes as the header's length word (offset 24) says. The kernel's TLS layer
// encrypts the stream beneath; this layer sees plain bytes.
//
// Deadlines are relative milliseconds taken once at the start of a send or a
// receive (the header and payload reads of one receive share it). Sockets
// are non-blocking; waiting is poll, or first a short spin when the calling
// thread holds a spin budget.
//
// REQUIRES: the caller holds the link's lock for the whole frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/tp_abi.hpp"
#include "orvane_engine/src/link/link.hpp"

namespace orvane_engine::link {

using base::tp_abi::kHeaderBytes;
using FrameHeader = std::array<uint8_t, kHeaderBytes>;

inline constexpr uint64_t kRecordPlaintext = 16384;

// Full-size TLS records that a frame of this payload needs: ceil((32 + len) / 16384).
constexpr uint64_t frame_charge(uint64_t payload_len) noexcept { return (payload_len + 16415) / kRecordPlaintext; }

uint32_t header_u32(const uint8_t* header, size_t offset) noexcept;
void put_header_u32(uint8_t* header, size_t offset, uint32_t v) noexcept;

struct Frame {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

LinkStatus send_frame(TpLink& link, const uint8_t* header, const uint8_t* payload, size_t payload_len,
                      uint32_t deadline_ms);
LinkResult<Frame> recv_frame(TpLink& link, uint32_t max_payload, uint32_t deadline_ms);
// `deadline` is absolute, in CLOCK_MONOTONIC milliseconds.
LinkStatus read_exact(TpLink& link, uint8_t* buf, size_t n, uint64_t deadline);

// The outcome of one failed read(2) or write on a link (errno `e`, or 0 for
// a read that met the end of the stream): the link is broken and this is why.
TpLinkError read_failure(TpLink& link, int e);
TpLinkError write_failure(TpLink& link, int e);
// TCP_QUICKACK after a received frame, when the tuning asks for it.
void after_receive(const TpLink& link) noexcept;

}  // namespace orvane_engine::link
