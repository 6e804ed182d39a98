// Finding added tokens (tiktoken specials) in a text in time linear in the
// text, whatever the tokens: an Aho-Corasick automaton over their reversed
// bytes, run backwards over the text, names at every position the longest
// token that starts there. The encoder then takes the leftmost start, the
// longest token there, and goes on after it.
//
// The automaton is built once with the tokenizer and only read afterwards,
// so any number of threads scan with one at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace moe_compute::tokenizer {

struct TrieNode;

// The longest added token that starts at `start`.
struct AddedMatch {
  size_t start;
  uint32_t len;
  uint32_t id;
  friend bool operator==(const AddedMatch&, const AddedMatch&) = default;
};

class AddedScan {
 public:
  // Text is looked at in chunks of this many bytes or the longest token,
  // whichever is more, so that what is noted about one chunk stays small.
  static constexpr size_t kChunk = 1u << 16;

  // From the trie of the added tokens: each token ending at a node, with
  // the node's id.
  void build(const std::vector<TrieNode>& trie);

  bool empty() const { return max_len_ == 0; }
  size_t max_len() const { return max_len_; }

  // Appends, in increasing order of position, each position in [from, to) of
  // `text` at which an added token starts, with the longest one there. Reads
  // text up to the longest token's length beyond `to`, never beyond its end.
  void starts(std::string_view text, size_t from, size_t to, std::vector<AddedMatch>& out) const;

  // Calls found(match) for the leftmost-longest matches of the whole text,
  // one after another, none overlapping: from each position, the leftmost
  // start at or after it and the longest token there. `chunk` 0 takes the
  // usual chunk size; others serve tests of the seams.
  template <class Found>
  void for_each_match(std::string_view text, Found&& found, size_t chunk = 0) const {
    if (empty()) return;
    chunk = std::max({chunk == 0 ? kChunk : chunk, max_len_, size_t{1}});
    std::vector<AddedMatch> at;
    size_t next = 0;  // matches start here or later
    for (size_t from = 0; from < text.size(); from += chunk) {
      at.clear();
      starts(text, from, std::min(text.size(), from + chunk), at);
      for (const AddedMatch& m : at) {
        if (m.start < next) continue;
        found(m);
        next = m.start + m.len;
      }
    }
  }

  uint64_t bytes() const;

 private:
  uint32_t step(uint32_t state, uint8_t b) const;
  uint32_t child(uint32_t state, uint8_t b) const;

  // State 0 is the root; root_[b] is its child for byte b (0: none).
  std::vector<uint32_t> root_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> edge_begin_;  // edges of state s: [edge_begin_[s], edge_begin_[s + 1])
  std::vector<std::pair<uint8_t, uint32_t>> edges_;  // (byte, child), by byte within a state
  // The longest token that a text read up to this state starts with
  // (length 0: none).
  std::vector<uint32_t> best_len_, best_id_;
  size_t max_len_ = 0;
  int16_t lone_last_ = -1;  // the one byte that ends every token, when all end alike
};

}  // namespace moe_compute::tokenizer
