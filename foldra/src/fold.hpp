// The row fold: one chunk of table rows in, 64-byte node and edge records and
// three id lists out.
//
// Every id is a fold id (SHA-256 over length-framed parts) or, for edges, the
// edge_id mix, so the same row, column, foreign key or value gets the same id
// in every chunk and every process without shared state. fold_chunk is a pure
// function: it keeps no state between calls and is safe to call from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/edge_id.hpp"
#include "base/src/sha256.hpp"

namespace foldra {

using base::Sha256;
using base::sha256;

// Byte strings are raw bytes; string_view is used only as a (pointer, length) pair.

// Feeds one framed part: its length as a u32 little-endian, then its bytes.
inline void feed_part(Sha256& h, std::string_view part) noexcept {
  h.update_u32le(static_cast<uint32_t>(part.size()));
  h.update(part);
}

// Finishes a hasher fed with framed parts: the first 8 digest bytes as a u64
// little-endian, 0 replaced by 1, so an id is never 0.
uint64_t fold_id_finish(Sha256& h) noexcept;

// fold_id(tag, part 1, ..., part n).
uint64_t fold_id(std::string_view tag, std::initializer_list<std::string_view> parts) noexcept;

// The id of chunk k (k >= 1) of a value longer than 20 bytes.
uint64_t value_chunk_id(uint64_t value_id, uint64_t k) noexcept;

// The id of an edge container; dravik computes the same for the same triple.
using base::edge_id;

// Value shapes. Both look at the value without one trailing line feed.
bool is_email_shaped(std::string_view value) noexcept;
bool is_uuid_shaped(std::string_view value) noexcept;

// Whether every value of a column is global by the column alone: its type is
// exactly "uuid" or its name contains "email" in any ASCII case.
bool is_global_column(std::string_view column_name, std::string_view column_type) noexcept;

// Whether a value gets the global id fold_id("VG", value) rather than a scoped
// fold_id("VD", scope, value).
inline bool is_global_value(std::string_view column_name, std::string_view column_type,
                            std::string_view value) noexcept {
  return is_global_column(column_name, column_type) || is_email_shaped(value) ||
         is_uuid_shaped(value);
}

// The refusal texts of a malformed chunk.
inline constexpr std::string_view kEofU8 = "eof:u8";
inline constexpr std::string_view kEofI64 = "eof:i64";
inline constexpr std::string_view kEofU32 = "eof:u32";
inline constexpr std::string_view kEofBytes = "eof:bytes";
inline constexpr std::string_view kNullKey = "null/absent primary-key value";
// A chunk without columns spends no bytes on a row, so its row count is not
// bounded by its length; without key columns each such row would still make a
// node record. Past this many rows such a chunk is refused with kTooManyRows.
inline constexpr uint32_t kMaxRowsWithoutColumns = 65536;
inline constexpr std::string_view kTooManyRows =
    "rows: too many rows for a chunk without columns (at most 65536)";
// A key index may repeat, and any number of foreign-key items may name one
// column, so a row's key and referenced-row hashing is not bounded by the
// row's bytes. The work counted is every key and foreign-key byte hashed plus
// one per key index and in-range foreign-key item visited per row; a chunk
// asking more than kKeyWorkPerChunkByte per chunk byte (and more than
// kKeyWorkFloor) is refused with kTooMuchKeyHashing before any hashing.
inline constexpr uint64_t kKeyWorkPerChunkByte = 16;
inline constexpr uint64_t kKeyWorkFloor = uint64_t{64} << 20;
inline constexpr std::string_view kTooMuchKeyHashing =
    "keys: too much key hashing for the chunk (at most 16 bytes per chunk byte, or 64 MiB)";
// Each foreign-key item makes an edge per row, so the answer is not bounded
// by the chunk's bytes either. Its size (nodes counted before de-duplication)
// is computed before anything is allocated, and one beyond kAnswerPerChunkByte
// per chunk byte (and beyond kAnswerFloor) is refused with kAnswerTooLarge.
// Without foreign keys no chunk comes near: a 1-byte null cell, the densest
// row, answers 72 bytes.
inline constexpr uint64_t kAnswerPerChunkByte = 128;
inline constexpr uint64_t kAnswerFloor = uint64_t{64} << 20;
inline constexpr std::string_view kAnswerTooLarge =
    "foreign keys: answer too large for the chunk (at most 128 bytes per chunk byte, or 64 MiB)";

struct FoldOutput {
  std::vector<uint8_t> nodes, edges, distinct_values, cell_values, rows;
};

struct FoldResult {
  bool ok;
  std::string error;  // set when !ok
  FoldOutput out;
};

FoldResult fold_chunk(std::span<const uint8_t> chunk);

}  // namespace foldra
