// The model library's side of the engine's link table: the process-wide cell
// that install_tp_entry/2 fills, the two calls through the table (the
// exchange, an all-gather of byte parts; the window, an all-reduce of f32
// values) with their failures as TpCallError, and the window transport
// through which a forward session's tensor-parallel exchanges reach the
// exchange call.
//
// Thread-safety: the cell is one atomic word; each call reads it once at its
// start, so a later install does not affect a running call. Calls block the
// caller until the engine's entry returns, at the latest at its deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/tp_abi.hpp"

namespace moventa::tp_c {

struct TpCallError {
  std::string kind;  // a status name, "unnamed", "refused", "tp_entry_not_installed" or "sys"
  std::optional<uint32_t> rank;
  std::string message;
  // "rank R: message", or the message alone.
  std::string text() const;
};

template <class T>
using CallResult = base::Outcome<T, TpCallError>;

// The cell: 0 until the first install.
void tp_entry_store(uint64_t table_addr) noexcept;
uint64_t tp_entry_load() noexcept;

// install_tp_entry/2's checks and store: {ok, version word} or the refusal.
base::Result<uint32_t> install_tp_entry(uint64_t table_addr, uint32_t abi);

// One part per rank in rank order, nothing at the own rank.
using Parts = std::vector<std::optional<std::vector<uint8_t>>>;

// The exchange into one buffer: the other ranks' parts back to back in rank
// order, lens[r] bytes each (the own rank's taking none).
CallResult<std::vector<uint8_t>> exchange_flat(uint64_t window, uint64_t own_rank, uint32_t deadline_ms,
                                               std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                               const std::vector<uint32_t>& lens);

CallResult<Parts> exchange_call(uint64_t window, uint64_t own_rank, uint32_t deadline_ms,
                                std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                const std::vector<uint64_t>& expect);

// `data` holds `data_len` 4-byte words: n_sum values, then n_trailer words.
CallResult<std::vector<float>> window_call(uint64_t window, std::span<const uint8_t> header, const float* data,
                                           uint64_t data_len, uint64_t n_sum, uint64_t n_trailer,
                                           uint32_t deadline_ms);

// The exchanges of a forward step, named by kind and layer.
struct ExchangeKind {
  enum Tag : uint32_t { Embed = 1, Attn = 2, Route = 3, Latent = 4, Mlp = 5, MlaQ = 6, MlaO = 7, Head = 8 };
  Tag tag;
  uint64_t layer = 0;  // Attn .. MlaO only
  // "Embed", "Attn(7)", ...
  std::string text() const;
};

// A forward session's path to its TP window.
class WindowTransport {
 public:
  // first_seq: the sequence word of the first exchange (a session keeps its
  // own count across the transports it makes).
  WindowTransport(uint64_t window, uint64_t own_rank, uint64_t ranks, uint32_t deadline_ms, uint64_t session_id,
                  uint64_t first_seq = 0)
      : window_(window), own_rank_(own_rank), ranks_(ranks), deadline_ms_(deadline_ms), session_(session_id),
        seq_(first_seq) {}

  uint64_t rank_count() const noexcept { return ranks_; }

  // One exchange: every rank's part as f32 values, in rank order (the own
  // rank's a copy of `own`), or the "EXCHANGE_RED ..." text.
  base::Result<std::vector<std::vector<float>>> exchange_job(ExchangeKind kind, std::span<const float> own,
                                                             const std::vector<uint64_t>& expect_values);

  // The frame header of an exchange (exposed for tests).
  static std::vector<uint8_t> header_for(uint64_t session, uint64_t seq, ExchangeKind kind, uint32_t payload_bytes);

 private:
  uint64_t window_, own_rank_, ranks_;
  uint32_t deadline_ms_;
  uint64_t session_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace moventa::tp_c
