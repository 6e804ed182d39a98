// The C interface of the tensor-parallel link between the two libraries that
// meet there: the engine library hands out a TpEntry table, the model library
// calls through it. Both compile against this one header, so the record
// layouts and the status codes cannot drift apart.
//
// Everything here is plain data and constants; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/utf8.hpp"

namespace base::tp_abi {

// The ABI number of the table; both sides refuse another.
inline constexpr uint64_t kTpEntryAbi = 1;

// The status codes of a failure, shared by both libraries. 0 stands for a
// message whose kind word is none of these.
enum TpStatus : uint32_t {
  kStatusNone = 0,
  kStatusTimeout = 1,
  kStatusAuthFail = 2,
  kStatusClosed = 3,
  kStatusTooLarge = 4,
  kStatusState = 5,
  kStatusRefused = 6,
  kStatusKtlsUnavailable = 7,
  kStatusSys = 8,
  kStatusProtocol = 9,
  kStatusLengthMismatch = 10,
  kStatusBudgetExhausted = 11,
  kStatusRouteHashMismatch = 12,
  kStatusAllEmpty = 13,
  kStatusPanic = 14,
};

// Names of codes 1 to 14, in code order.
inline constexpr std::array<std::string_view, 14> kStatusNames{
    "timeout",  "auth_fail", "closed",          "too_large",        "state",
    "refused",  "ktls_unavailable", "sys",      "protocol",         "length_mismatch",
    "budget_exhausted", "route_hash_mismatch", "all_empty", "panic"};

// The name of a code, "unnamed" outside 1..14.
inline constexpr std::string_view status_name(uint32_t code) {
  return code >= 1 && code <= kStatusNames.size() ? kStatusNames[code - 1] : std::string_view("unnamed");
}

inline constexpr size_t kErrorMessageMax = 200;

// Written by an entry only when it fails. Little-endian, no padding.
struct TpErrorRecord {
  int32_t rank;        // the rank whose link or part failed, or -1
  uint32_t status;     // a TpStatus
  uint32_t len;        // bytes of msg in use, at most 200
  uint8_t msg[kErrorMessageMax];  // no terminator
};
static_assert(sizeof(TpErrorRecord) == 212, "the error record is 212 bytes");
static_assert(offsetof(TpErrorRecord, msg) == 12, "the message starts at byte 12");

// The record's first min(len, 200) bytes as text, each invalid sequence one
// U+FFFD: the record comes from the other library and is not trusted.
inline std::string error_message(const TpErrorRecord& e) {
  const size_t n = e.len < kErrorMessageMax ? e.len : kErrorMessageMax;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(e.msg), n));
}

// All-gather of byte parts: answers bytes written to out, or -1.
using TpExchangeFn = int64_t (*)(uint64_t window, const uint8_t* header, const uint8_t* payload,
                                 uint64_t payload_len, const uint32_t* expect, uint64_t n, uint8_t* out,
                                 uint64_t out_cap, uint32_t deadline_ms, TpErrorRecord* err);

// All-reduce of f32 values with a trailer check: answers values written, or -1.
using TpWindowFn = int64_t (*)(uint64_t window, const uint8_t* header, const float* data, uint64_t data_len,
                               uint64_t n_sum, uint64_t n_trailer, float* out, uint64_t out_cap,
                               uint32_t deadline_ms, TpErrorRecord* err);

// The static table: {ABI number, exchange, window}, three 8-byte words.
struct TpEntry {
  uint64_t abi;
  TpExchangeFn exchange;
  TpWindowFn window;
};
static_assert(sizeof(TpEntry) == 24, "the entry table is three words");

// The 32-byte frame header's field offsets.
inline constexpr size_t kHeaderBytes = 32;
inline constexpr size_t kHeaderNameBytes = 24;  // session, token seq, layer, window kind
inline constexpr size_t kHeaderLenOffset = 24;
inline constexpr size_t kHeaderPhaseOffset = 28;

}  // namespace base::tp_abi
