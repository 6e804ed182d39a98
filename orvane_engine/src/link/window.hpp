// Windows and the two collective operations over them, and the static entry
// table that hands those operations to the model library.
//
// A TpWindow lists one rank's links to all its peers in rank order, with no
// link at its own position. The exchange is an all-gather of one byte part per
// rank; the window operation an all-reduce of f32 values whose trailer words
// must agree on every rank before anything is summed. Every chunk is summed
// once, by its owner, in rank order, and handed to all, so every rank ends
// with the same bits.
//
// Both operations move every link in both directions under one poll, so two
// ranks sending each other parts larger than their socket buffers still make
// progress; the frames on the wire are those of one send and one receive per
// peer and phase, in rank order.
//
// A window handle is the TpWindow's address. The entries accept an address
// only while it names a live window in this process's registry, and they
// never read through an address that is not there. The caller keeps the
// window's owner alive for the whole call.
//
// Thread-safety: an operation holds the locks of all its window's links, taken
// in slot order, for its whole run; the registry has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/src/tp_abi.hpp"
#include "orvane_engine/src/link/link.hpp"

namespace orvane_engine::link {

using base::tp_abi::TpEntry;
using base::tp_abi::TpErrorRecord;

inline constexpr uint64_t kWindowTag = 0x545057494e440001ULL;
inline constexpr uint32_t kPhaseReduceScatter = 0x52530001;
inline constexpr uint32_t kPhaseAllGather = 0x41470002;

class TpWindow {
 public:
  TpWindow(const TpWindow&) = delete;
  TpWindow& operator=(const TpWindow&) = delete;
  ~TpWindow();

  const std::vector<std::shared_ptr<LinkCell>>& slots() const noexcept { return slots_; }
  uint64_t rank_count() const noexcept { return rank_count_; }
  uint64_t own_rank() const noexcept { return own_rank_; }
  uint64_t tag() const noexcept { return tag_; }
  bool spin() const noexcept { return spin_ != 0; }
  uint64_t handle() const noexcept { return reinterpret_cast<uintptr_t>(this); }

 private:
  friend LinkResult<std::shared_ptr<TpWindow>> window_check_slots(std::vector<std::shared_ptr<LinkCell>> slots);
  TpWindow(std::vector<std::shared_ptr<LinkCell>> slots, uint64_t own);

  std::vector<std::shared_ptr<LinkCell>> slots_;
  uint64_t rank_count_;
  uint64_t tag_ = kWindowTag;
  uint64_t own_rank_;
  uint8_t spin_ = 0;
};

// A registered window over `slots` (null at the own rank only, exactly once),
// or the refusal.
LinkResult<std::shared_ptr<TpWindow>> window_check_slots(std::vector<std::shared_ptr<LinkCell>> slots);

// The live window whose handle this is, or null; never dereferences `handle`.
std::shared_ptr<TpWindow> window_of_handle(uint64_t handle);

// The collective operations over a known window; the C entries below are
// these behind the handle check and a panic guard.
int64_t window_exchange(TpWindow& w, const uint8_t* header, const uint8_t* payload, uint64_t payload_len,
                        const uint32_t* expect, uint64_t n, uint8_t* out, uint64_t out_cap, uint32_t deadline_ms,
                        TpErrorRecord* err);
int64_t window_allreduce(TpWindow& w, const uint8_t* header, const float* data, uint64_t data_len, uint64_t n_sum,
                         uint64_t n_trailer, float* out, uint64_t out_cap, uint32_t deadline_ms, TpErrorRecord* err);

// The static table {1, exchange, window}; a constant, so that a table of
// entries elsewhere can hold its address from load on.
extern const TpEntry kTpEntry;
const TpEntry& tp_entry_table() noexcept;

// The wire status of an error kind.
uint32_t status_of_kind(ErrKind kind) noexcept;

// Fills the record (if any) with rank, status and the message's first 200
// bytes.
void fill_error_record(TpErrorRecord* err, int32_t rank, uint32_t status, std::string_view message) noexcept;

// Chunk j of n values over `ranks`: [j*n/ranks, (j+1)*n/ranks).
struct Chunk {
  uint64_t begin, end;
  uint64_t len() const noexcept { return end - begin; }
};
Chunk chunk_of(uint64_t j, uint64_t n, uint64_t ranks) noexcept;

}  // namespace orvane_engine::link
