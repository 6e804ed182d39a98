/*
 * Turns the forward trie of added tokens into a backward matcher and runs it over text. build
 * copies each token back to front into a scratch trie, flattens that into arrays, and fills the
 * failure links and best tokens breadth first. starts then reads bytes from high to low, moving
 * with step, which tries child and falls back along the failure links. Until build has stored a
 * token, starts returns at once.
 */
#include "moe_compute/src/tokenizer/added_scan.hpp"

#include <cstring>
#include <string>

#include "moe_compute/src/tokenizer/hf_bpe.hpp"

namespace moe_compute::tokenizer {

namespace {

// The reversed tokens as a plain trie while the automaton is built.
struct Building {
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> edges{1};
  std::vector<uint32_t> id{kNoTokenId};
  std::vector<uint32_t> depth{0};

  // Tokens with a common ending share nodes: "<a>" and "<b>" both pass through the node for ">".
  // The three vectors grow together, so one index serves them all.
  void insert_reversed(std::string_view text, uint32_t token) {
    uint32_t node = 0;
    for (size_t k = text.size(); k-- > 0;) {
      const auto b = static_cast<uint8_t>(text[k]);
      uint32_t next = kNoTokenId;
      for (const auto& [eb, c] : edges[node]) {
        if (eb == b) next = c;
      }
      if (next == kNoTokenId) {
        next = static_cast<uint32_t>(id.size());
        edges[node].emplace_back(b, next);
        edges.emplace_back();
        id.push_back(kNoTokenId);
        depth.push_back(depth[node] + 1);
      }
      node = next;
    }
    id[node] = token;
  }
};

}  // namespace

void AddedScan::build(const std::vector<TrieNode>& trie) {
  *this = AddedScan();
  if (trie.empty()) return;
  // Every token of the trie, by a walk that spells the path to each node.
  Building rev;
  std::string path;
  std::vector<std::pair<uint32_t, size_t>> todo{{0, 0}};  // (node, its edge to take next)
  while (!todo.empty()) {
    auto& [node, edge] = todo.back();
    // Edge 0 marks the first visit to a node, so each token is inserted once, however many
    // children its node has.
    if (edge == 0 && trie[node].id != kNoTokenId && !path.empty()) {
      rev.insert_reversed(path, trie[node].id);
      max_len_ = std::max(max_len_, path.size());
    }
    if (edge == trie[node].edges.size()) {
      todo.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    // Copied by value, and `edge` advanced, before the emplace_back below, which may move the
    // stack and leave `node` and `edge` dangling.
    const auto [b, c] = trie[node].edges[edge++];
    path.push_back(static_cast<char>(b));
    todo.emplace_back(c, 0);
  }
  if (max_len_ == 0) return;

  const auto n = static_cast<uint32_t>(rev.id.size());
  edge_begin_.assign(n + 1, 0);
  for (uint32_t s = 0; s < n; ++s) {
    // child's binary search depends on this order. Edge counts of 2, 0 and 1 give offsets 0, 2, 2,
    // 3, the extra entry closing the last state.
    std::sort(rev.edges[s].begin(), rev.edges[s].end());
    edge_begin_[s + 1] = edge_begin_[s] + static_cast<uint32_t>(rev.edges[s].size());
  }
  edges_.reserve(edge_begin_[n]);
  for (uint32_t s = 0; s < n; ++s) edges_.insert(edges_.end(), rev.edges[s].begin(), rev.edges[s].end());
  root_.assign(256, 0);
  for (const auto& [b, c] : rev.edges[0]) root_[b] = c;
  if (rev.edges[0].size() == 1) lone_last_ = rev.edges[0][0].first;

  // Failure links and the longest token of each state, shallow states first.
  fail_.assign(n, 0);
  best_len_.assign(n, 0);
  best_id_.assign(n, kNoTokenId);
  std::vector<uint32_t> order{0};
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t u = order[k];
    if (u != 0) {
      if (rev.id[u] != kNoTokenId) {
        best_len_[u] = rev.depth[u], best_id_[u] = rev.id[u];
      } else {
        // A state that is no token inherits from its failure state, which is shallower and
        // therefore already settled. With tokens "abcd" and "b", the state after reading d, c, b
        // takes "b".
        best_len_[u] = best_len_[fail_[u]], best_id_[u] = best_id_[fail_[u]];
      }
    }
    for (const auto& [b, v] : rev.edges[u]) {
      // Children of the root keep failure link 0; computed like the others, they would link to
      // themselves.
      if (u != 0) {
        uint32_t f = fail_[u];
        while (f != 0 && child(f, b) == 0) f = fail_[f];
        fail_[v] = f == 0 ? root_[b] : child(f, b);
      }
      order.push_back(v);
    }
  }
}

uint32_t AddedScan::child(uint32_t state, uint8_t b) const {
  if (state == 0) return root_[b];
  const auto* e = edges_.data() + edge_begin_[state];
  const auto* end = edges_.data() + edge_begin_[state + 1];
  if (end - e > 8) {
    // Child 0 sorts before every real child, so the search lands on the entry for b if there is
    // one.
    e = std::lower_bound(e, end, std::pair<uint8_t, uint32_t>{b, 0});
    return e != end && e->first == b ? e->second : 0;
  }
  for (; e != end; ++e) {
    if (e->first == b) return e->second;
  }
  return 0;
}

uint32_t AddedScan::step(uint32_t state, uint8_t b) const {
  for (;;) {
    if (const uint32_t c = child(state, b); c != 0 || state == 0) return c;
    state = fail_[state];
  }
}

void AddedScan::starts(std::string_view text, size_t from, size_t to, std::vector<AddedMatch>& out) const {
  if (empty() || from >= to) return;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // The state at a position depends on the longest token's length of text
  // after it, no more: reading starts that far beyond the chunk.
  const size_t hi = std::min(text.size(), to + (max_len_ - 1));
  // `out` may already hold matches, and only those appended here are reversed at the end.
  const size_t first = out.size();
  uint32_t state = 0;
  for (size_t i = hi; i > from;) {
    if (state == 0) {
      // Only a byte that ends a token leaves the root.
      if (lone_last_ >= 0) {
        const void* at = memrchr(s + from, lone_last_, i - from);
        if (at == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(at) - s);
      } else {
        while (i > from && root_[s[i - 1]] == 0) --i;
        if (i == from) break;
        --i;
      }
      state = root_[s[i]];
    } else {
      --i;
      state = step(state, s[i]);
    }
    // Positions from `to` onwards are read only to reach the right state; their matches are not
    // reported.
    if (best_len_[state] != 0 && i < to) out.push_back(AddedMatch{i, best_len_[state], best_id_[state]});
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

uint64_t AddedScan::bytes() const {
  return (root_.capacity() + fail_.capacity() + edge_begin_.capacity() + best_len_.capacity() +
          best_id_.capacity()) * sizeof(uint32_t) +
         edges_.capacity() * sizeof(edges_[0]);
}

}  // namespace moe_compute::tokenizer
