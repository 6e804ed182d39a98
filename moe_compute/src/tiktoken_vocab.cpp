#include "moe_compute/src/tiktoken_vocab.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "moe_compute/src/unicode_tables.hpp"

namespace moe_compute {

using unicode_tables::utf8_next;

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
  if (utf8_check({reinterpret_cast<const uint8_t*>(s.data()), s.size()})) return std::nullopt;
  std::vector<std::pair<size_t, uint32_t>> cps;  // (byte offset, code point)
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    cps.emplace_back(at, utf8_next(s, i));
  }
  size_t b = 0, e = cps.size();
  const auto white = [](uint32_t cp) { return (unicode_tables::class_flags(cp) & unicode_tables::kFlagSpace) != 0; };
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

}  // namespace

Fallible<BuiltTokenizer> tiktoken_read(std::span<const uint8_t> text_bytes, const std::vector<TiktokenSpecial>& specials) {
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
    if (sp == std::string_view::npos) return err("tiktoken: line " + ln() + " has no rank");
    std::optional<std::string> token = base64_decode(line.substr(0, sp));
    if (!token) return err("tiktoken: line " + ln() + " is not base64");
    std::optional<uint32_t> rank = parse_rank(line.substr(sp + 1));
    if (!rank) return err("tiktoken: line " + ln() + " has no integer rank");
    alpha.clear();
    byte_level_encode(*token, alpha);
    const auto [entry, fresh] = t->vocab.put(alpha, *rank, false);
    if (!fresh) return err("tiktoken: line " + ln() + ": the token " + alpha + " appears twice");
    const bool again = *rank < seen_low.size() ? seen_low[*rank] : !seen_high.insert(*rank).second;
    if (again) return err("tiktoken: line " + ln() + ": rank " + std::to_string(*rank) + " appears twice");
    if (*rank < seen_low.size()) seen_low[*rank] = true;
    ranks.emplace_back(*rank, entry);
  }
  if (ranks.empty()) return err("tiktoken: an empty model");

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
    return err("tiktoken: rank " + std::to_string(missing) + " is missing (the ranks are not dense)");
  }

  // Specials, in the caller's order, again sparse until they are dense.
  std::unordered_map<uint32_t, size_t> special_at;
  for (size_t i = 0; i < specials.size(); ++i) {
    const TiktokenSpecial& s = specials[i];
    if (s.id < n) {
      return err("tiktoken: the special " + s.name + " has id " + std::to_string(s.id) + ", inside the " +
                 std::to_string(n) + " mergeable ranks");
    }
    if (s.name.empty()) return err("tiktoken: an empty special at id " + std::to_string(s.id));
    if (!special_at.try_emplace(s.id, i).second) return err("tiktoken: two specials at id " + std::to_string(s.id));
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
    return err("tiktoken: id " + std::to_string(gap) + " is neither a rank nor a special");
  }

  t->id_bytes.assign(total, std::string());
  for (const auto& [rank, entry] : ranks) t->id_bytes[rank] = t->vocab.key(entry);
  for (const TiktokenSpecial& s : specials) t->id_bytes[s.id] = s.name;

  for (unsigned b = 0; b < 256; ++b) {
    const std::optional<uint32_t> id = t->vocab.find(alphabet_char(static_cast<uint8_t>(b)));
    if (!id) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%#04x", b);
      return err(std::string("tiktoken: no single-byte token for byte ") + hex);
    }
    t->byte_ids[b] = *id;
  }
  t->added_trie.emplace_back();
  for (const TiktokenSpecial& s : specials) trie_insert(t->added_trie, s.name, s.id);
  note_added_first(*t);

  // The merge of two mergeable tokens is ranked by the id of the token their
  // texts make together: every cut of a token between two of its bytes whose
  // halves are tokens too is such a pair, and there are no others.
  // The lookups go in blocks of cuts, each slot fetched ahead, so that the
  // table's cache misses overlap.
  t->mergeable = static_cast<uint32_t>(n);
  t->merge_ranks.reserve(ranks.size() * 2);
  struct Cut {
    uint32_t entry;
    uint32_t at;
    uint64_t hash;
    uint32_t left;
  };
  std::vector<Cut> cuts, halves;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> pairs;  // (left, right, id of the whole)
  constexpr uint32_t kEntriesPerBlock = 64;
  for (uint32_t first = 0; first < t->vocab.size(); first += kEntriesPerBlock) {
    const uint32_t last = std::min<uint32_t>(first + kEntriesPerBlock, static_cast<uint32_t>(t->vocab.size()));
    cuts.clear();
    for (uint32_t e = first; e < last; ++e) {
      const std::string_view whole = t->vocab.key(e);
      for (uint32_t at = 1; at < whole.size(); ++at) {
        if ((static_cast<uint8_t>(whole[at]) & 0xC0) == 0x80) continue;  // inside an alphabet character
        const uint64_t h = t->vocab.hash(whole.substr(0, at));
        t->vocab.prefetch(h);
        cuts.push_back(Cut{e, at, h, 0});
      }
    }
    halves.clear();
    for (const Cut& c : cuts) {
      const std::string_view whole = t->vocab.key(c.entry);
      const std::optional<uint32_t> l = t->vocab.find(whole.substr(0, c.at), c.hash);
      if (!l) continue;
      const uint64_t h = t->vocab.hash(whole.substr(c.at));
      t->vocab.prefetch(h);
      halves.push_back(Cut{c.entry, c.at, h, *l});
    }
    pairs.clear();
    for (const Cut& c : halves) {
      const std::string_view whole = t->vocab.key(c.entry);
      if (const std::optional<uint32_t> r = t->vocab.find(whole.substr(c.at), c.hash)) {
        t->merge_ranks.prefetch(c.left, *r);
        pairs.push_back({c.left, *r, t->vocab.id(c.entry)});
      }
    }
    for (const auto& [left, right, id] : pairs) t->merge_ranks.insert(left, right, MergeRule{id, id});
  }

  const uint64_t bytes = tokenizer_bytes(*t);
  return BuiltTokenizer{std::move(t), bytes};
}

}  // namespace moe_compute
