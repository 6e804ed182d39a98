#include "moe_compute/src/tokenizer/tiktoken_vocab.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::tokenizer {

using unicode::utf8_next;

namespace {

std::string_view as_view(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> base64_decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t g = 0; g < s.size(); g += 4) {
    const bool last = g + 4 == s.size();
    int pad = 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<uint8_t>(s[g + k]);
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const int v = base64_value(c);
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

// A rank: optional '+' and decimal digits, 0 to 2^32-1, after trimming
// Unicode white space at both ends.
std::optional<uint32_t> parse_rank(std::string_view s) {
  // The usual rank is digits alone.
  if (!s.empty() && s.size() <= 9 &&
      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
  }
  if (json::utf8_check({reinterpret_cast<const uint8_t*>(s.data()), s.size()})) return std::nullopt;
  std::vector<std::pair<size_t, uint32_t>> cps;  // (byte offset, code point)
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    cps.emplace_back(at, utf8_next(s, i));
  }
  size_t b = 0, e = cps.size();
  const auto white = [](uint32_t cp) { return (unicode::class_flags(cp) & unicode::kFlagSpace) != 0; };
  while (b < e && white(cps[b].second)) ++b;
  while (e > b && white(cps[e - 1].second)) --e;
  if (b == e) return std::nullopt;
  std::string_view core = s.substr(cps[b].first, (e < cps.size() ? cps[e].first : s.size()) - cps[b].first);
  if (!core.empty() && core[0] == '+') core.remove_prefix(1);
  if (core.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : core) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool inside_char(std::string_view text, size_t at) { return (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80; }

// A token of up to this many alphabet bytes looks each of its cuts up in the
// vocabulary, hashing at most this many bytes per byte of it; a longer one
// is cut with the tries below.
constexpr size_t kShortToken = 64;

// A radix trie over the texts of the long tokens, spelled forwards or
// backwards: which of them begin (end) a text, in one walk along it. Edges
// are spans of the texts, so walking and building compare bytes in runs.
class LongTokenTrie {
 public:
  explicit LongTokenTrie(bool backwards) : backwards_(backwards) {}

  void insert(std::string_view token, uint32_t id) {
    const size_t off = texts_.size();
    append_spelled(token, texts_);
    const std::string_view text = std::string_view(texts_).substr(off);
    uint32_t node = 0;
    size_t k = 0;
    while (k < text.size()) {
      const uint32_t c = child(node, static_cast<uint8_t>(text[k]));
      if (c == kNoTokenId) {
        nodes_[node].children.emplace_back(static_cast<uint8_t>(text[k]), static_cast<uint32_t>(nodes_.size()));
        nodes_.push_back(Node{off + k, text.size() - k, kNoTokenId, {}});
        node = static_cast<uint32_t>(nodes_.size() - 1);
        break;
      }
      const size_t same = common(label(c), text.substr(k));
      if (same < nodes_[c].len) split(node, c, same);
      node = child(node, static_cast<uint8_t>(text[k]));
      k += same;
    }
    nodes_[node].id = id;
  }

  // ends[d], for d from 0 to the token's length: the id of the token that is
  // its first (last) d bytes, or kNoTokenId.
  void ends(std::string_view token, std::vector<uint32_t>& ends) {
    ends.assign(token.size() + 1, kNoTokenId);
    spelled_.clear();
    append_spelled(token, spelled_);
    const std::string_view text = spelled_;
    uint32_t node = 0;
    size_t k = 0;
    while (k < text.size()) {
      node = child(node, static_cast<uint8_t>(text[k]));
      if (node == kNoTokenId) return;
      const std::string_view l = label(node);
      if (text.compare(k, l.size(), l) != 0) return;
      k += l.size();
      ends[k] = nodes_[node].id;
    }
  }

 private:
  struct Node {
    size_t off, len;  // the edge into the node: texts_[off, off + len)
    uint32_t id;
    std::vector<std::pair<uint8_t, uint32_t>> children;  // by the first byte of their edge
  };

  void append_spelled(std::string_view token, std::string& out) const {
    if (backwards_) {
      out.append(token.rbegin(), token.rend());
    } else {
      out.append(token);
    }
  }

  std::string_view label(uint32_t node) const { return std::string_view(texts_).substr(nodes_[node].off, nodes_[node].len); }

  static size_t common(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first -
                               a.begin());
  }

  uint32_t child(uint32_t node, uint8_t b) const {
    for (const auto& [cb, c] : nodes_[node].children) {
      if (cb == b) return c;
    }
    return kNoTokenId;
  }

  // Puts a node after the first `at` bytes of the edge from parent to c.
  void split(uint32_t parent, uint32_t c, size_t at) {
    const auto mid = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{nodes_[c].off, at, kNoTokenId, {}});
    nodes_[c].off += at, nodes_[c].len -= at;
    nodes_[mid].children.emplace_back(static_cast<uint8_t>(texts_[nodes_[c].off]), c);
    for (auto& [cb, to] : nodes_[parent].children) {
      if (to == c) to = mid;
    }
  }

  bool backwards_;
  std::string texts_;            // the tokens, spelled as the trie reads them
  std::string spelled_;          // the token being walked
  std::vector<Node> nodes_{Node{0, 0, kNoTokenId, {}}};  // node 0 is the root
};

// The merge of two mergeable tokens is ranked by the id of the token their
// texts make together: every cut of a token between two of its characters
// whose halves are tokens too is such a pair, and there are no others.
//
// A short token looks each of its cuts up in the vocabulary. A long one
// looks up only halves of up to kShortToken bytes; a longer half is itself
// a long token, found by walking the long tokens' tries along the whole. So
// the work stays linear in the vocabulary's bytes, however long one token.
void add_merges(BpeTokenizer& t) {
  TokenMap& vocab = t.vocab;
  t.merge_ranks.reserve(vocab.size() * 2);
  // The lookups of short tokens go in blocks of cuts, each slot fetched
  // ahead, so that the table's cache misses overlap.
  struct Cut {
    uint32_t entry;
    uint32_t at;
    uint64_t hash;
    uint32_t left;
  };
  std::vector<Cut> cuts, halves;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> pairs;  // (left, right, id of the whole)
  std::vector<uint32_t> long_entries;
  constexpr uint32_t kEntriesPerBlock = 64;
  for (uint32_t first = 0; first < vocab.size(); first += kEntriesPerBlock) {
    const uint32_t last = std::min<uint32_t>(first + kEntriesPerBlock, static_cast<uint32_t>(vocab.size()));
    cuts.clear();
    for (uint32_t e = first; e < last; ++e) {
      const std::string_view whole = vocab.key(e);
      if (whole.size() > kShortToken) {
        long_entries.push_back(e);
        continue;
      }
      for (uint32_t at = 1; at < whole.size(); ++at) {
        if (inside_char(whole, at)) continue;
        const uint64_t h = vocab.hash(whole.substr(0, at));
        vocab.prefetch(h);
        cuts.push_back(Cut{e, at, h, 0});
      }
    }
    halves.clear();
    for (const Cut& c : cuts) {
      const std::string_view whole = vocab.key(c.entry);
      const std::optional<uint32_t> l = vocab.find(whole.substr(0, c.at), c.hash);
      if (!l) continue;
      const uint64_t h = vocab.hash(whole.substr(c.at));
      vocab.prefetch(h);
      halves.push_back(Cut{c.entry, c.at, h, *l});
    }
    pairs.clear();
    for (const Cut& c : halves) {
      const std::string_view whole = vocab.key(c.entry);
      if (const std::optional<uint32_t> r = vocab.find(whole.substr(c.at), c.hash)) {
        t.merge_ranks.prefetch(c.left, *r);
        pairs.push_back({c.left, *r, vocab.id(c.entry)});
      }
    }
    for (const auto& [left, right, id] : pairs) t.merge_ranks.insert(left, right, MergeRule{id, id});
  }
  if (long_entries.empty()) return;

  LongTokenTrie forwards(false), backwards(true);
  for (uint32_t e : long_entries) {
    forwards.insert(vocab.key(e), vocab.id(e));
    backwards.insert(vocab.key(e), vocab.id(e));
  }
  std::vector<uint32_t> heads, tails;  // by length: the token that begins (ends) the whole
  for (uint32_t e : long_entries) {
    const std::string_view whole = vocab.key(e);
    const size_t len = whole.size();
    forwards.ends(whole, heads);
    backwards.ends(whole, tails);
    for (size_t d = 1; d <= kShortToken; ++d) {
      if (!inside_char(whole, d)) heads[d] = vocab.find(whole.substr(0, d)).value_or(kNoTokenId);
      if (!inside_char(whole, len - d)) tails[d] = vocab.find(whole.substr(len - d)).value_or(kNoTokenId);
    }
    for (size_t at = 1; at < len; ++at) {
      if (heads[at] != kNoTokenId && tails[len - at] != kNoTokenId) {
        t.merge_ranks.insert(heads[at], tails[len - at], MergeRule{vocab.id(e), vocab.id(e)});
      }
    }
  }
}
}  // namespace

json::Fallible<BuiltTokenizer> tiktoken_read(std::span<const uint8_t> text_bytes, const std::vector<TiktokenSpecial>& specials) {
  const std::string_view text = as_view(text_bytes);
  auto t = new_tokenizer();
  t->mode = TokMode::Tiktoken;
  t->split = SplitKind::split_kimi;

  // Ranks are gathered sparsely first: a rank far beyond the number of lines
  // can never be dense, and the id table is sized only once it is.
  std::vector<std::pair<uint32_t, uint32_t>> ranks;  // (rank, vocab entry)
  // Ranks seen so far: a bitmap over the ranks a dense table of this text
  // could hold (every line takes at least six bytes), a set beyond them.
  std::vector<bool> seen_low(text.size() / 6 + 1, false);
  std::unordered_set<uint32_t> seen_high;
  size_t line_no = 0;
  size_t pos = 0;
  std::string alpha;
  t->vocab.reserve(text.size() / 16);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto ln = [line_no] { return std::to_string(line_no); };
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return json::err("tiktoken: line " + ln() + " has no rank");
    std::optional<std::string> token = base64_decode(line.substr(0, sp));
    if (!token) return json::err("tiktoken: line " + ln() + " is not base64");
    std::optional<uint32_t> rank = parse_rank(line.substr(sp + 1));
    if (!rank) return json::err("tiktoken: line " + ln() + " has no integer rank");
    alpha.clear();
    byte_level_encode(*token, alpha);
    const auto [entry, fresh] = t->vocab.put(alpha, *rank, false);
    if (!fresh) return json::err("tiktoken: line " + ln() + ": the token " + alpha + " appears twice");
    const bool again = *rank < seen_low.size() ? seen_low[*rank] : !seen_high.insert(*rank).second;
    if (again) return json::err("tiktoken: line " + ln() + ": rank " + std::to_string(*rank) + " appears twice");
    if (*rank < seen_low.size()) seen_low[*rank] = true;
    ranks.emplace_back(*rank, entry);
  }
  if (ranks.empty()) return json::err("tiktoken: an empty model");

  uint64_t n = 0;
  for (const auto& [rank, token] : ranks) n = std::max<uint64_t>(n, uint64_t{rank} + 1);
  if (n != ranks.size()) {
    // Not dense: the first missing rank, found by sorting what is present.
    std::vector<uint32_t> sorted;
    sorted.reserve(ranks.size());
    for (const auto& [rank, token] : ranks) sorted.push_back(rank);
    std::sort(sorted.begin(), sorted.end());
    uint32_t missing = 0;
    for (uint32_t r : sorted) {
      if (r != missing) break;
      ++missing;
    }
    return json::err("tiktoken: rank " + std::to_string(missing) + " is missing (the ranks are not dense)");
  }

  // Specials, in the caller's order, again sparse until they are dense.
  std::unordered_map<uint32_t, size_t> special_at;
  for (size_t i = 0; i < specials.size(); ++i) {
    const TiktokenSpecial& s = specials[i];
    if (s.id < n) {
      return json::err("tiktoken: the special " + s.name + " has id " + std::to_string(s.id) + ", inside the " +
                 std::to_string(n) + " mergeable ranks");
    }
    if (s.name.empty()) return json::err("tiktoken: an empty special at id " + std::to_string(s.id));
    if (!special_at.try_emplace(s.id, i).second) return json::err("tiktoken: two specials at id " + std::to_string(s.id));
  }
  uint64_t total = n;
  for (const TiktokenSpecial& s : specials) total = std::max<uint64_t>(total, uint64_t{s.id} + 1);
  if (total != n + special_at.size()) {
    std::vector<uint32_t> ids;
    ids.reserve(special_at.size());
    for (const auto& [id, i] : special_at) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    uint64_t gap = n;
    for (uint32_t id : ids) {
      if (id != gap) break;
      ++gap;
    }
    return json::err("tiktoken: id " + std::to_string(gap) + " is neither a rank nor a special");
  }

  t->id_bytes.assign(total, std::string());
  for (const auto& [rank, entry] : ranks) t->id_bytes[rank] = t->vocab.key(entry);
  for (const TiktokenSpecial& s : specials) t->id_bytes[s.id] = s.name;
  t->verbatim.assign(total, false);
  std::fill(t->verbatim.begin() + static_cast<std::ptrdiff_t>(n), t->verbatim.end(), true);

  for (unsigned b = 0; b < 256; ++b) {
    const std::optional<uint32_t> id = t->vocab.find(alphabet_char(static_cast<uint8_t>(b)));
    if (!id) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%#04x", b);
      return json::err(std::string("tiktoken: no single-byte token for byte ") + hex);
    }
    t->byte_ids[b] = *id;
  }
  t->added_trie.emplace_back();
  for (const TiktokenSpecial& s : specials) trie_insert(t->added_trie, s.name, s.id);
  arm_added_tokens(*t);

  t->mergeable = static_cast<uint32_t>(n);
  add_merges(*t);

  const uint64_t bytes = tokenizer_bytes(*t);
  return BuiltTokenizer{std::move(t), bytes};
}

}  // namespace moe_compute::tokenizer
