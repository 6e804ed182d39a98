#include "moe_compute/src/tokenizer/hf_bpe.hpp"

#include <atomic>
#include <cstring>
#include <random>
#include <span>

#include "moe_compute/src/tokenizer/bpe_merge.hpp"
#include "moe_compute/src/json/json.hpp"
#include "moe_compute/src/tokenizer/tiktoken_slices.hpp"
#include "moe_compute/src/tokenizer/unicode_nfc.hpp"
#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::tokenizer {

using unicode::utf8_append;
using unicode::utf8_next;

namespace {

uint64_t fresh_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

uint32_t trie_child(const std::vector<TrieNode>& trie, uint32_t node, uint8_t b) {
  for (const auto& [eb, child] : trie[node].edges) {
    if (eb == b) return child;
  }
  return kNoTokenId;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

std::string alphabet_char(uint8_t b) {
  std::string out;
  utf8_append(out, byte_level_char(b));
  return out;
}

uint64_t tokenizer_bytes(const BpeTokenizer& t) {
  uint64_t n = sizeof(BpeTokenizer);
  for (const std::string& s : t.id_bytes) n += sizeof(std::string) + (s.size() > 15 ? s.capacity() + 1 : 0);
  for (const TrieNode& node : t.added_trie) n += sizeof(TrieNode) + node.edges.capacity() * sizeof(node.edges[0]);
  n += (t.template_prefix.size() + t.template_suffix.size()) * sizeof(uint32_t);
  n += t.vocab.bytes() + t.merge_ranks.bytes() + t.added_scan.bytes() + t.verbatim.capacity() / 8;
  return n;
}

void trie_insert(std::vector<TrieNode>& trie, std::string_view content, uint32_t id) {
  if (content.empty()) return;
  if (trie.empty()) trie.emplace_back();
  uint32_t node = 0;
  for (char c : content) {
    const auto b = static_cast<uint8_t>(c);
    uint32_t next = kNoTokenId;
    for (const auto& [eb, child] : trie[node].edges) {
      if (eb == b) {
        next = child;
        break;
      }
    }
    if (next == kNoTokenId) {
      next = static_cast<uint32_t>(trie.size());
      trie[node].edges.emplace_back(b, next);
      trie.emplace_back();
    }
    node = next;
  }
  trie[node].id = id;
}

void arm_added_tokens(BpeTokenizer& t) { t.added_scan.build(t.added_trie); }

std::unique_ptr<BpeTokenizer> new_tokenizer() {
  auto t = std::make_unique<BpeTokenizer>();
  t->vocab = TokenMap(fresh_seed());
  t->merge_ranks = MergeMap(fresh_seed());
  static std::atomic<uint64_t> serials{0};
  t->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return t;
}

// ---------------------------------------------------------------------------
// Encode

namespace {

// The ids of recently encoded pieces, per thread: text repeats its words, and
// a piece that was merged once is copied from here afterwards. Bounded: when
// it fills up it starts afresh. It belongs to one tokenizer at a time (by
// serial) and is only read and written by the encode running on its thread.
class PieceMemo {
 public:
  static constexpr size_t kSlots = 1u << 15;
  static constexpr size_t kMaxEntries = kSlots / 2;
  static constexpr size_t kMaxPiece = 128;  // longer pieces rarely repeat

  // Makes the memo serve t; answers false when it cannot (an unbuilt tokenizer).
  bool bind(const BpeTokenizer& t) {
    if (t.serial == 0) return false;
    if (serial_ != t.serial) {
      serial_ = t.serial;
      seed_ = t.vocab.seed() ^ 0x5851f42d4c957f2dULL;
      clear();
    }
    return true;
  }

  // A piece as the memo compares it: up to 16 bytes held in two words (zero
  // beyond the piece), longer ones by their hash and bytes.
  struct Key {
    std::string_view text;
    uint64_t w0 = 0, w1 = 0;
    uint64_t hash = 0;
  };

  Key key(std::string_view piece) const {
    Key k{piece};
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    const size_t n = piece.size();
    if (n > 16) {
      k.hash = k.w0 = seeded_hash(seed_, piece);
      return k;
    }
    // Overlapping loads that never read outside the piece.
    if (n >= 8) {
      k.w0 = load8(p);
      if (n == 16) {
        k.w1 = load8(p + 8);
      } else if (n > 8) {
        k.w1 = load8(p + n - 8) >> (8 * (16 - n));
      }
    } else if (n >= 4) {
      k.w0 = uint64_t{load4(p)} | (uint64_t{load4(p + n - 4)} << (8 * (n - 4)));
    } else {
      k.w0 = uint64_t{p[0]} | (uint64_t{p[n / 2]} << (8 * (n / 2))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
    }
    uint64_t h = (k.w0 ^ seed_) * 0x9e3779b97f4a7c15ULL;
    h ^= (k.w1 + n) * 0xc2b2ae3d27d4eb4fULL;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    k.hash = h ^ (h >> 32);
    return k;
  }

  // The ids of the piece, appended to out; false when the piece is not here.
  bool take(const Key& k, std::vector<uint32_t>& out) const {
    const size_t n = k.text.size();
    for (size_t i = k.hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots_[i];
      if (s.key_len == 0) return false;
      if (s.key_len != n || s.w0 != k.w0 || s.w1 != k.w1) continue;
      if (n > 16 && std::memcmp(keys_.data() + s.key_off, k.text.data(), n) != 0) continue;
      if (s.id_count == 1) {
        out.push_back(s.ids);
      } else {
        out.insert(out.end(), ids_.begin() + s.ids, ids_.begin() + s.ids + s.id_count);
      }
      return true;
    }
  }

  void keep(const Key& k, const uint32_t* ids, size_t count) {
    if (entries_ == kMaxEntries) clear();
    size_t i = k.hash & (kSlots - 1);
    while (slots_[i].key_len != 0) i = (i + 1) & (kSlots - 1);
    Slot& s = slots_[i];
    s = Slot{k.w0, k.w1, 0, 0, static_cast<uint16_t>(k.text.size()), static_cast<uint16_t>(count)};
    if (k.text.size() > 16) {
      s.key_off = static_cast<uint32_t>(keys_.size());
      keys_.append(k.text);
    }
    if (count == 1) {
      s.ids = ids[0];
    } else {
      s.ids = static_cast<uint32_t>(ids_.size());
      ids_.insert(ids_.end(), ids, ids + count);
    }
    ++entries_;
  }

 private:
  struct Slot {
    uint64_t w0, w1;   // the key's words, or for a longer key its hash and 0
    uint32_t ids;      // the one id, or where the ids start in ids_
    uint32_t key_off;  // a longer key's bytes in keys_
    uint16_t key_len, id_count;  // key_len 0: an empty slot (no piece is empty)
  };

  static uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  void clear() {
    slots_.assign(kSlots, Slot{});
    keys_.clear();
    ids_.clear();
    entries_ = 0;
  }

  uint64_t serial_ = 0;
  uint64_t seed_ = 0;
  std::vector<Slot> slots_;
  std::string keys_;
  std::vector<uint32_t> ids_;
  size_t entries_ = 0;
};

thread_local PieceMemo piece_memo;

// One encode call: its output, its reused buffers and the memo.
struct Encoder {
  const BpeTokenizer& t;
  std::vector<uint32_t>& out;
  PieceMemo* memo;
  MergeScratch scratch;
  std::string normalized;
  std::string alpha;

  Encoder(const BpeTokenizer& tok, std::vector<uint32_t>& o)
      : t(tok), out(o), memo(piece_memo.bind(tok) ? &piece_memo : nullptr) {}

  // One piece of a byte-level segment.
  void byte_piece(std::string_view piece) {
    if (piece.size() == 1) {
      // A single byte is its own token, in both byte-level modes.
      out.push_back(t.byte_ids[static_cast<uint8_t>(piece[0])]);
      return;
    }
    if (memo == nullptr || piece.size() > PieceMemo::kMaxPiece) {
      encode_piece(piece);
      return;
    }
    const PieceMemo::Key key = memo->key(piece);
    if (memo->take(key, out)) return;
    const size_t mark = out.size();
    encode_piece(piece);
    memo->keep(key, out.data() + mark, out.size() - mark);
  }

  void encode_piece(std::string_view piece) {
    if (t.mode == TokMode::Tiktoken) {
      alpha.clear();
      byte_level_encode(piece, alpha);
      if (const std::optional<uint32_t> id = t.vocab.find(alpha)) {
        out.push_back(*id);
        return;
      }
    }
    std::vector<uint32_t>& word = scratch.word;
    word.resize(piece.size());
    for (size_t k = 0; k < piece.size(); ++k) word[k] = t.byte_ids[static_cast<uint8_t>(piece[k])];
    merge_word(t, word, scratch, out);
  }

  void segment(std::string_view segment) {
    switch (t.mode) {
      case TokMode::Piece: {
        std::vector<uint32_t> word;
        for (size_t i = 0; i < segment.size();) {
          const size_t at = i;
          const uint32_t cp = utf8_next(segment, i);
          const std::string_view bytes = segment.substr(at, i - at);
          const std::string_view key = cp == 0x20 ? kSpaceMark : bytes;
          if (const std::optional<uint32_t> id = t.vocab.find(key)) {
            word.push_back(*id);
          } else {
            for (char c : key) word.push_back(t.byte_ids[static_cast<uint8_t>(c)]);
          }
        }
        merge_word(t, word, scratch, out);
        return;
      }
      case TokMode::ByteLevelNfc: {
        const std::string_view text = nfc(segment, normalized);
        for (const ByteRange& r : split_pieces(text, t.split)) byte_piece(text.substr(r.begin, r.end - r.begin));
        return;
      }
      case TokMode::Tiktoken: {
        for (const ByteRange& r : split_pieces(segment, SplitKind::split_kimi)) {
          byte_piece(segment.substr(r.begin, r.end - r.begin));
        }
        return;
      }
    }
  }

  void added_token_scan(std::string_view slice) {
    size_t pending = 0;
    t.added_scan.for_each_match(slice, [&](const AddedMatch& m) {
      if (m.start > pending) segment(slice.substr(pending, m.start - pending));
      out.push_back(m.id);
      pending = m.start + m.len;
    });
    if (pending < slice.size()) segment(slice.substr(pending));
  }
};

}  // namespace

std::vector<uint32_t> bpe_encode(const BpeTokenizer& t, std::string_view text, bool with_template) {
  std::vector<uint32_t> out;
  out.reserve(text.size() / 3 + t.template_prefix.size() + t.template_suffix.size() + 1);
  if (with_template) out.insert(out.end(), t.template_prefix.begin(), t.template_prefix.end());
  Encoder enc(t, out);
  if (t.mode == TokMode::Tiktoken) {
    for (const auto& [b, e] : tiktoken_slices(text)) enc.added_token_scan(text.substr(b, e - b));
  } else if (!text.empty()) {
    enc.added_token_scan(text);
  }
  if (with_template) out.insert(out.end(), t.template_suffix.begin(), t.template_suffix.end());
  return out;
}

// ---------------------------------------------------------------------------
// Decode and lookup

void bpe_piece_bytes(const BpeTokenizer& t, uint32_t id, std::string& out) {
  if (id >= t.id_count()) return;
  const std::string& stored = t.id_bytes[id];
  if (stored.empty()) return;
  if (id < t.verbatim.size() && t.verbatim[id]) {
    // An added token or a special is its own text, even one made only of
    // characters that would otherwise stand for bytes.
    out.append(stored);
    return;
  }
  if (t.mode == TokMode::Piece) {
    if (stored.size() == 6 && stored.compare(0, 3, "<0x") == 0 && stored[5] == '>') {
      const int h = json::hex_digit(static_cast<uint8_t>(stored[3])), l = json::hex_digit(static_cast<uint8_t>(stored[4]));
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        return;
      }
    }
    for (size_t i = 0; i < stored.size();) {
      if (stored.compare(i, kSpaceMark.size(), kSpaceMark) == 0) {
        out.push_back(' ');
        i += kSpaceMark.size();
      } else {
        out.push_back(stored[i++]);
      }
    }
    return;
  }
  // Text outside the alphabet comes out as written.
  if (!byte_level_decode(stored, out)) out.append(stored);
}

std::optional<uint32_t> token_id_of(const BpeTokenizer& t, std::string_view piece) {
  if (const std::optional<uint32_t> id = t.vocab.find(piece)) return id;
  if (t.added_trie.empty() || piece.empty()) return std::nullopt;
  uint32_t node = 0;
  for (char c : piece) {
    node = trie_child(t.added_trie, node, static_cast<uint8_t>(c));
    if (node == kNoTokenId) return std::nullopt;
  }
  if (t.added_trie[node].id == kNoTokenId) return std::nullopt;
  return t.added_trie[node].id;
}


}  // namespace moe_compute::tokenizer
