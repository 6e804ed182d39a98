// BPE tokenizers: the built tokenizer and what is done with it (encode,
// decode, look an id up). Two loaders build one: tokenizer_json.hpp from a
// tokenizer.json text, tiktoken_vocab.hpp from a tiktoken vocabulary. This is
// the tokenizer room's front: its callers are the NIF entries; it stands on
// the JSON reader and the Unicode tables, nothing of the forward pass.
//
// A BpeTokenizer is built completely or not at all and never changes
// afterwards, so any number of threads encode, decode and look ids up with
// one tokenizer at once without a lock. Encoding cannot fail once the text is
// UTF-8.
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
// normalization: the leftmost start wins, then the longest token. A tiktoken
// text is first cut into slices (tiktoken_slices.hpp) and a token is found
// only inside one slice. Added tokens and specials decode to their own text;
// vocabulary tokens to the bytes their text stands for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/utf8.hpp"
#include "moe_compute/src/tokenizer/added_scan.hpp"
#include "moe_compute/src/tokenizer/bpe_tables.hpp"
#include "moe_compute/src/tokenizer/byte_level.hpp"

namespace moe_compute::tokenizer {

enum class TokMode : uint8_t { Piece, ByteLevelNfc, Tiktoken };

// A node of the added-token trie; node 0 is the root.
struct TrieNode {
  std::vector<std::pair<uint8_t, uint32_t>> edges;  // (byte, child), in insertion order
  uint32_t id = kNoTokenId;                          // kNoTokenId: no token ends here
};

struct BpeTokenizer {
  std::vector<std::string> id_bytes;  // stored text of every id; empty where no token has it
  std::vector<TrieNode> added_trie;   // added tokens or specials, by their exact bytes
  std::array<uint32_t, 256> byte_ids{};
  std::vector<uint32_t> template_prefix;
  std::vector<uint32_t> template_suffix;
  TokenMap vocab;
  // The merges of a tokenizer.json; for a tiktoken vocabulary every pair of
  // mergeable tokens whose concatenation is a token, ranked by its id.
  MergeMap merge_ranks;
  TokMode mode = TokMode::Piece;
  SplitKind split = SplitKind::split_qwen2;
  // Tiktoken: the number of mergeable ranks; the ids from here on are specials.
  uint32_t mergeable = 0;
  // The added tokens (specials) as the encoder finds them in a text.
  AddedScan added_scan;
  // Ids whose stored text is an added token's or a special's: they decode to
  // that text as it is, whatever characters it holds.
  std::vector<bool> verbatim;
  // Unique per built tokenizer (never 0 for one that was built), so that
  // per-thread memos of encoded pieces know whose they are.
  uint64_t serial = 0;

  uint32_t id_count() const { return static_cast<uint32_t>(id_bytes.size()); }
};

struct BuiltTokenizer {
  std::unique_ptr<BpeTokenizer> tokenizer;
  uint64_t bytes;  // memory the tokenizer's tables take, as counted by tokenizer_bytes
};

// The memory a built tokenizer holds: its strings, table entries and nodes.
uint64_t tokenizer_bytes(const BpeTokenizer& t);

// Token ids of a UTF-8 text; with the template, its prefix and suffix ids
// around them.
std::vector<uint32_t> bpe_encode(const BpeTokenizer& t, std::string_view text, bool with_template);

// Appends the bytes that `id` stands for; nothing for an id no token has.
void bpe_piece_bytes(const BpeTokenizer& t, uint32_t id, std::string& out);

// The id whose stored text is exactly `piece` (vocabulary first, then added
// tokens), or none.
std::optional<uint32_t> token_id_of(const BpeTokenizer& t, std::string_view piece);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
using base::utf8_lossy;

// ---------------------------------------------------------------------------
// What both loaders build with.

inline constexpr std::string_view kSpaceMark = "\xe2\x96\x81";  // U+2581, the space of piece-mode vocabularies

// An empty tokenizer with freshly seeded tables and its own serial.
std::unique_ptr<BpeTokenizer> new_tokenizer();

// Enters an added token under its exact bytes; an empty content is no token.
void trie_insert(std::vector<TrieNode>& trie, std::string_view content, uint32_t id);

// Readies the added tokens for encoding, once the trie holds them all.
void arm_added_tokens(BpeTokenizer& t);

// The alphabet character of byte b in UTF-8.
std::string alphabet_char(uint8_t b);

}  // namespace moe_compute::tokenizer
