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

struct MergeRule {
  uint32_t rank;
  uint32_t merged;
};

// The keyed hashes of the tokenizer's tables; the key (seed) is drawn per
// table when the tokenizer is built.
uint64_t seeded_hash(uint64_t seed, std::string_view s) noexcept;
inline uint64_t seeded_hash(uint64_t seed, uint64_t key) noexcept {
  uint64_t x = (key ^ seed) * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  return x ^ (x >> 32);
}

// Token text (bytes) to id: open addressing over one blob of key bytes. A slot
// holds the upper half of the key's hash, the id and where the key lies, so a
// probe reads the blob only when the halves agree.
class TokenMap {
 public:
  TokenMap() = default;
  explicit TokenMap(uint64_t seed) : seed_(seed) {}

  void reserve(size_t n);
  // Enters key -> id. A key already present keeps its entry; its id becomes
  // `id` only when `replace`. Answers the new entry and true, or kNoTokenId
  // and false when the key was present.
  std::pair<uint32_t, bool> put(std::string_view key, uint32_t id, bool replace) {
    return put(key, hash(key), id, replace);
  }
  std::pair<uint32_t, bool> put(std::string_view key, uint64_t h, uint32_t id, bool replace);
  std::optional<uint32_t> find(std::string_view key) const { return find(key, hash(key)); }
  // The same with the key's hash already taken.
  std::optional<uint32_t> find(std::string_view key, uint64_t h) const {
    const Slot* s = find_slot(key, h);
    if (s == nullptr) return std::nullopt;
    return s->id;
  }
  uint64_t hash(std::string_view key) const { return seeded_hash(seed_, key); }
  // Starts fetching the first slot a key of hash h probes.
  void prefetch(uint64_t h) const;

  // Entries are numbered in the order they were first entered.
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view key(uint32_t entry) const {
    const Slot& s = slots_[entries_[entry]];
    return std::string_view(blob_).substr(s.off, s.len);
  }
  uint32_t id(uint32_t entry) const { return slots_[entries_[entry]].id; }
  uint64_t seed() const { return seed_; }
  uint64_t bytes() const;

 private:
  struct Slot {
    uint32_t tag;  // upper half of the hash with its lowest bit set; 0: an empty slot
    uint32_t id;
    uint32_t off;
    uint32_t len;
  };
  const Slot* find_slot(std::string_view key, uint64_t h) const;
  void rehash(size_t slot_count);

  uint64_t seed_ = 0;
  std::string blob_;
  std::vector<uint32_t> entries_;  // the slot of each entry
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// (left id, right id) to the merge's rank and merged id: open addressing over
// the pair packed into a u64. The pair of two 0xFFFFFFFF ids marks an empty
// slot; should it ever be a merge, it is kept beside the slots.
class MergeMap {
 public:
  MergeMap() = default;
  explicit MergeMap(uint64_t seed) : seed_(seed) {}

  void reserve(size_t n);
  // Enters the pair unless it is present (the earlier rule stays); answers
  // whether it was entered.
  bool insert(uint32_t left, uint32_t right, MergeRule rule);
  // Starts fetching the first slot of the pair.
  void prefetch(uint32_t left, uint32_t right) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[seeded_hash(seed_, (uint64_t{left} << 32) | right) & mask_]);
  }
  const MergeRule* find(uint32_t left, uint32_t right) const {
    if (slots_.empty()) return nullptr;
    const uint64_t key = (uint64_t{left} << 32) | right;
    if (key == kEmpty) return has_last_ ? &last_rule_ : nullptr;
    for (size_t i = seeded_hash(seed_, key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.rule;
      if (s.key == kEmpty) return nullptr;
    }
  }
  size_t size() const { return count_; }
  uint64_t bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t key;
    MergeRule rule;
  };
  void rehash(size_t slot_count);

  uint64_t seed_ = 0;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  bool has_last_ = false;  // the pair (0xFFFFFFFF, 0xFFFFFFFF)
  MergeRule last_rule_{};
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
  // Bytes at which an added token (special) starts; the one such byte when
  // all start alike (else -1).
  std::array<bool, 256> added_first{};
  int16_t added_lone_first = -1;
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
