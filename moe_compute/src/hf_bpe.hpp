// BPE tokenizers built from a tokenizer.json text or a tiktoken vocabulary.
//
// A BpeTokenizer is built completely or not at all and never changes
// afterwards, so any number of threads encode, decode and look ids up with
// one tokenizer at once without a lock. Refusals are texts that begin
// "tokenizer.json: " or "tiktoken: " (the JSON reader's own texts pass through
// unchanged); encoding cannot fail once the text is UTF-8.
//
// Three modes:
//   Piece         a BPE model with byte fallback whose vocabulary writes the
//                 space as U+2581;
//   ByteLevelNfc  a BPE model over the byte-level alphabet, NFC-normalized
//                 and cut by one of the known split patterns;
//   Tiktoken      a tiktoken vocabulary: the rank of a token is its id and the
//                 merge of two tokens is ranked by the id of what it makes.
//
// Added tokens (tiktoken specials) are matched on the raw text, before any
// normalization, wherever they occur: the leftmost start wins, then the
// longest token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moe_compute/src/byte_level.hpp"
#include "moe_compute/src/json.hpp"

namespace moe_compute {

enum class TokMode : uint8_t { Piece, ByteLevelNfc, Tiktoken };

inline constexpr uint32_t kNoTokenId = 0xFFFFFFFFu;

// A node of the added-token trie; node 0 is the root.
struct TrieNode {
  std::vector<std::pair<uint8_t, uint32_t>> edges;  // (byte, child), in insertion order
  uint32_t id = kNoTokenId;                          // kNoTokenId: no token ends here
};

// A hash seeded per table when the tokenizer is built.
struct SeededHash {
  using is_transparent = void;
  uint64_t seed = 0;
  size_t operator()(std::string_view s) const noexcept;
  size_t operator()(uint64_t key) const noexcept;
};

struct SeededEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(uint64_t a, uint64_t b) const noexcept { return a == b; }
};

struct MergeRule {
  uint32_t rank;
  uint32_t merged;
};

struct BpeTokenizer {
  std::vector<std::string> id_bytes;  // stored text of every id; empty where no token has it
  std::vector<TrieNode> added_trie;   // added tokens or specials, by their exact bytes
  std::array<uint32_t, 256> byte_ids{};
  std::vector<uint32_t> template_prefix;
  std::vector<uint32_t> template_suffix;
  std::unordered_map<std::string, uint32_t, SeededHash, SeededEq> vocab;
  std::unordered_map<uint64_t, MergeRule, SeededHash, SeededEq> merge_ranks;  // key: left << 32 | right
  TokMode mode = TokMode::Piece;
  SplitKind split = SplitKind::split_qwen2;

  uint32_t id_count() const { return static_cast<uint32_t>(id_bytes.size()); }
};

struct BuiltTokenizer {
  std::unique_ptr<BpeTokenizer> tokenizer;
  uint64_t bytes;  // memory the tokenizer's tables take, as counted by tokenizer_bytes
};

// The memory a built tokenizer holds: its strings, table entries and nodes.
uint64_t tokenizer_bytes(const BpeTokenizer& t);

// The body of hf_bpe_arm/1.
Fallible<BuiltTokenizer> tokenizer_from_json(std::span<const uint8_t> text);

struct TiktokenSpecial {
  std::string name;
  uint32_t id;
};

// The body of hf_bpe_arm_tiktoken/3 once the split is known to be kimi.
Fallible<BuiltTokenizer> tiktoken_read(std::span<const uint8_t> text, const std::vector<TiktokenSpecial>& specials);

// Token ids of a UTF-8 text; with the template, its prefix and suffix ids
// around them.
std::vector<uint32_t> bpe_encode(const BpeTokenizer& t, std::string_view text, bool with_template);

// Appends the bytes that `id` stands for; nothing for an id no token has.
void bpe_piece_bytes(const BpeTokenizer& t, uint32_t id, std::string& out);

// The id whose stored text is exactly `piece` (vocabulary first, then added
// tokens), or none.
std::optional<uint32_t> token_id_of(const BpeTokenizer& t, std::string_view piece);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The tiktoken text is cut into slices that bound the work of one slice:
// windows of at most this many code points, and within them runs of one
// class (white space or not) of at most kSliceRun code points.
inline constexpr size_t kSliceWindow = 400'000;
inline constexpr size_t kSliceRun = 25'000;
// Byte ranges [begin, end) of the slices of `text`.
std::vector<std::pair<size_t, size_t>> tiktoken_slices(std::string_view text);

// One BPE word: merges adjacent ids by rank until no pair has one.
void bpe_merge(const BpeTokenizer& t, std::vector<uint32_t>& ids, std::vector<uint32_t>& out);
std::optional<MergeRule> merge_lookup(const BpeTokenizer& t, uint32_t left, uint32_t right);

}  // namespace moe_compute
