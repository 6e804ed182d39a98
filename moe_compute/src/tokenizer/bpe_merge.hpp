// The merging of BPE words: adjacent ids are merged by rank, the lowest rank
// first and the leftmost among equals, until no adjacent pair has a rank.
// Short words are merged by scanning their pair ranks, long ones through a
// heap of candidate merges; both give the same ids.
//
// Thread-safety: the tokenizer is only read, so any number of threads merge
// with one tokenizer at once; a MergeScratch belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "moe_compute/src/tokenizer/bpe_tables.hpp"
#include "moe_compute/src/tokenizer/hf_bpe.hpp"

namespace moe_compute::tokenizer {

// A merge the heap may still make at `pos`; stale once either side changed.
struct MergeCandidate {
  uint32_t pos;
  uint32_t rank, left, right;
  uint32_t merged;  // follows from (left, right); not part of the order
  bool operator>(const MergeCandidate& o) const {
    if (rank != o.rank) return rank > o.rank;
    if (pos != o.pos) return pos > o.pos;
    if (left != o.left) return left > o.left;
    return right > o.right;
  }
};

// Buffers one encode call reuses for all its words.
struct MergeScratch {
  std::vector<uint32_t> word;
  std::vector<uint32_t> next, prev;
  std::vector<uint8_t> alive;
  std::vector<MergeCandidate> heap;
};

// One BPE word: merges adjacent ids by rank until no pair has one, and
// appends the result to out. `ids` may be overwritten; `s` only lends its
// buffers.
void merge_word(const BpeTokenizer& t, std::vector<uint32_t>& ids, MergeScratch& s, std::vector<uint32_t>& out);

// The same with buffers of its own.
void bpe_merge(const BpeTokenizer& t, std::vector<uint32_t>& ids, std::vector<uint32_t>& out);

// The rule of the pair (left, right), or none; for a tiktoken vocabulary a
// special joins another token when their texts together are a token.
std::optional<MergeRule> merge_lookup(const BpeTokenizer& t, uint32_t left, uint32_t right);

}  // namespace moe_compute::tokenizer
