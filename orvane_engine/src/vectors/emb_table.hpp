// The process's one embedding table: word -> vector, immutable once built
// and shared by reference, held in a slot that a load or reload replaces
// whole. Readers take a reference under the slot's lock and use the table
// without it, so a table stays valid for a reader while a load replaces it.
//
// Also the table's text forms: the GloVe-style text a load parses and the
// embedding blob (dims, count, then each word with its vector in ascending
// byte order) that the shard stores as T_EMB pieces.
//
// Thread-safety: the slot is guarded by its own reader-writer lock; tables
// are never changed once shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "base/src/result.hpp"

namespace orvane_engine::vectors {

struct EmbTable {
  uint64_t dims = 0;
  std::unordered_map<std::string, std::vector<float>> words;
};
using EmbTableRef = std::shared_ptr<const EmbTable>;

// The current table, or null before the first load or reload.
EmbTableRef emb_store_current();
void emb_store_install(EmbTableRef table);

// At most `max_words` words of the file at `path`: lines split at single
// spaces, the first token the word, every token that reads as a number a
// component; lines with fewer than 8 components, or another count than the
// first accepted line's, are skipped; a later line of a word replaces it.
base::Result<EmbTableRef> glove_parse(const std::string& path, uint64_t max_words);

// The table's blob: words of 255 bytes or fewer, ascending by bytes. Both
// builds are tens of megabytes for a large table, so they come on huge
// pages (a fault per 2 MiB, not per 4 KiB).
base::HugeVector<uint8_t> emb_blob_build(const EmbTable& table);
// The blob cut into T_EMB pieces of 44 bytes each (the last takes the rest),
// as zero-filled 64-byte containers of ids 0.. at `generation`.
base::HugeVector<uint8_t> emb_pieces_build(std::span<const uint8_t> blob, uint32_t generation);
// The table of a blob, or "corrupt embedding blob".
base::Result<EmbTableRef> emb_blob_parse(std::span<const uint8_t> blob);

// A whole token as an f32: the decimal form (a sign, digits with an
// optional point at either end, an optional exponent) or inf, infinity, nan
// in any case, rounded once to the nearest f32.
bool parse_glove_f32(std::string_view token, float& out);

inline constexpr uint8_t kKindEmbPiece = 0xB0;
inline constexpr uint64_t kEmbPieceBytes = 44;

}  // namespace orvane_engine::vectors
