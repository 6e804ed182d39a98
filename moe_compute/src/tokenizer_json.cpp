/*
 * Builds BPE tokenizers from a tokenizer.json text or from tiktoken rank lines, encodes text to
 * token ids and turns ids back into bytes. Both loaders check their whole input and fill the same
 * BpeTokenizer: a text-to-id map, a map of ranked pair merges, one id per single byte and a trie
 * of added tokens. Encoding scans for added tokens first, hands the text between them to a
 * splitter for the tokenizer's mode, and merges each piece by lowest rank. The finished tokenizer
 * is only read while encoding; the mutable state is a per-thread memo of merged pieces, tied to
 * one tokenizer by its serial. Loading must therefore be complete, byte ids and trie included,
 * before the first encode.
 */
#include "moe_compute/src/hf_bpe.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "moe_compute/src/unicode_nfc.hpp"
#include "moe_compute/src/unicode_tables.hpp"

namespace moe_compute {

using unicode_tables::utf8_append;
using unicode_tables::utf8_next;

// ---------------------------------------------------------------------------
// Hashing

namespace {

// Each step (xor with a right shift of itself, multiplication by an odd constant) can be undone,
// so two different inputs never give the same output. The last shift carries the high bits into
// the low ones, which the tables use as slot index.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Two draws fill the upper and lower halves. The seed differs from table to table, so slot order
// must never leak into results; whatever needs an order takes it from entry numbers or file
// positions.
uint64_t fresh_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

// Starts from the seed and the length, folds in eight bytes at a time, then the remaining 0 to 7
// bytes. Words are read in the host's byte order, so a hash means something only within the
// running process and must not be stored.
uint64_t seeded_hash(uint64_t seed, std::string_view s) noexcept {
  uint64_t h = seed ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  // The rest is read without touching bytes past the end. For 4 to 7 bytes two loads overlap: with
  // 5 left they cover bytes 0..3 and 1..4. For 1 to 3 bytes the first, middle and last are taken,
  // so a single byte is used three times; the length mixed in at the start keeps "a" apart from
  // "aaa".
  uint64_t tail = 0;
  const size_t rest = s.size() - i;
  if (rest >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, s.data() + i, 4);
    std::memcpy(&hi, s.data() + i + rest - 4, 4);
    tail = (uint64_t{hi} << 32) | lo;
  } else if (rest > 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
    tail = (uint64_t{p[0]} << 16) | (uint64_t{p[rest >> 1]} << 8) | p[rest - 1];
  }
  return mix64(h ^ tail ^ 0x9fb21c651e98df25ULL);
}

// ---------------------------------------------------------------------------
// The tables

// A key of no bytes is entered too (a vocabulary may hold ""), so a slot is
// marked taken by the lowest bit of its tag.
namespace {
// Takes the upper half of the hash, while the slot index comes from the low bits, so keys that
// crowd into neighbouring slots still mostly differ in their tags.
inline uint32_t slot_tag(uint64_t h) { return static_cast<uint32_t>(h >> 32) | 1u; }
}  // namespace

// Finds the smallest power of two, at least 16, that leaves half the slots free: n = 100 gives
// 256. It never shrinks the table. Once n keys are reserved, putting up to n keys moves no slot,
// so addresses prefetched meanwhile stay right.
void TokenMap::reserve(size_t n) {
  entries_.reserve(n);
  size_t want = 16;
  while (want < 2 * n) want <<= 1;
  if (want > slots_.size()) rehash(want);
}

// Moves every entry into a new array of slot_count slots. slot_count must be a power of two, since
// mask_ replaces a division, and larger than the number of entries, or the search for a free slot
// would not end.
void TokenMap::rehash(size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{0, 0, 0, 0});
  mask_ = slot_count - 1;
  // Walks the entries rather than the old slots: entry numbers handed out by put stay valid, and
  // only the slot position stored under each number changes. The full hash is not kept in a slot,
  // so it is computed again from the key's bytes in blob_.
  for (uint32_t& at : entries_) {
    const Slot s = old[at];
    size_t i = seeded_hash(seed_, std::string_view(blob_).substr(s.off, s.len)) & mask_;
    while (slots_[i].tag != 0) i = (i + 1) & mask_;
    slots_[i] = s;
    at = static_cast<uint32_t>(i);
  }
}

void TokenMap::prefetch(uint64_t h) const {
  // Before the first slot array exists there is no element whose address could be taken.
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
}

// Linear probing from the hash's home slot until the key or an empty slot turns up. The loop ends
// because put keeps at least half the slots empty. h must be the hash of k under this table's own
// seed; the tag and length are compared first, so key bytes are rarely read in vain.
const TokenMap::Slot* TokenMap::find_slot(std::string_view k, uint64_t h) const {
  if (slots_.empty()) return nullptr;
  const uint32_t tag = slot_tag(h);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.tag == 0) return nullptr;
    if (s.tag == tag && s.len == k.size() && std::memcmp(blob_.data() + s.off, k.data(), k.size()) == 0) return &s;
  }
}

// Answers the new entry's number and true, or kNoTokenId and false when the key is present
// already. In that case replace decides whether the later id wins (tokenizer.json) or the first
// stays, so that the caller can report the repeat (tiktoken).
std::pair<uint32_t, bool> TokenMap::put(std::string_view k, uint64_t h, uint32_t id, bool replace) {
  // Grows before probing, because a rehash would make the slot index found below meaningless. With
  // 16 slots the ninth key triggers it: 2 * 9 > 16, so the table goes to 32.
  if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint32_t tag = slot_tag(h);
  size_t i = h & mask_;
  for (;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.tag == 0) break;
    if (s.tag == tag && s.len == k.size() && std::memcmp(blob_.data() + s.off, k.data(), k.size()) == 0) {
      if (replace) s.id = id;
      return {kNoTokenId, false};
    }
  }
  // Slots hold offsets and lengths in 32 bits. The test comes before any write, so the entries
  // already there are untouched when it throws.
  if (blob_.size() + k.size() > 0xFFFFFFFFu) throw std::length_error("tokenizer: token texts beyond 4 GiB");
  slots_[i] = Slot{tag, id, static_cast<uint32_t>(blob_.size()), static_cast<uint32_t>(k.size())};
  blob_.append(k);
  // The entry number is the key's place in insertion order. Loaders use it to read a key or id
  // back without hashing.
  entries_.push_back(static_cast<uint32_t>(i));
  return {static_cast<uint32_t>(entries_.size() - 1), true};
}

// Counts capacities, not sizes, since that is the memory actually held.
uint64_t TokenMap::bytes() const {
  return blob_.capacity() + entries_.capacity() * sizeof(uint32_t) + slots_.capacity() * sizeof(Slot);
}

// The same sizing as in TokenMap: a power of two with at least half the slots free, so that later
// inserts up to n move nothing that was prefetched.
void MergeMap::reserve(size_t n) {
  size_t want = 16;
  while (want < 2 * n) want <<= 1;
  if (want > slots_.size()) rehash(want);
}

void MergeMap::rehash(size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{kEmpty, {}});
  mask_ = slot_count - 1;
  // Merge rules have no entry numbers, so the old slots themselves are walked. The rule kept apart
  // in last_rule_ is in no slot and needs no move.
  for (const Slot& s : old) {
    if (s.key == kEmpty) continue;
    size_t i = seeded_hash(seed_, s.key) & mask_;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

// The first rule for a pair stays and a repeat answers false. The loaders insert in file order and
// rely on this to give a pair its lowest rank.
bool MergeMap::insert(uint32_t left, uint32_t right, MergeRule rule) {
  if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint64_t key = (uint64_t{left} << 32) | right;
  // The pair whose key equals the empty mark cannot live in a slot, where it would read as free
  // space and be lost at the next rehash. It gets its own field and flag.
  if (key == kEmpty) {
    if (has_last_) return false;
    has_last_ = true, last_rule_ = rule;
    // Counted like the others although it takes no slot, which at most makes the table grow one
    // insert sooner.
    ++count_;
    return true;
  }
  size_t i = seeded_hash(seed_, key) & mask_;
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].key == key) return false;
    if (slots_[i].key == kEmpty) break;
  }
  slots_[i] = Slot{key, rule};
  ++count_;
  return true;
}

namespace {

// A view of the same bytes, not a copy, so the caller's buffer has to outlive every use of it.
std::string_view as_view(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// The alphabet character of byte b in UTF-8.
std::string alphabet_char(uint8_t b) {
  std::string out;
  utf8_append(out, byte_level_char(b));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Size and the trie

uint64_t tokenizer_bytes(const BpeTokenizer& t) {
  uint64_t n = sizeof(BpeTokenizer);
  // A string of up to 15 bytes is taken to sit inside the std::string object, as in libstdc++, and
  // adds nothing more. A longer one adds its heap buffer, with one byte for the closing zero.
  for (const std::string& s : t.id_bytes) n += sizeof(std::string) + (s.size() > 15 ? s.capacity() + 1 : 0);
  for (const TrieNode& node : t.added_trie) n += sizeof(TrieNode) + node.edges.capacity() * sizeof(node.edges[0]);
  n += (t.template_prefix.size() + t.template_suffix.size()) * sizeof(uint32_t);
  n += t.vocab.bytes() + t.merge_ranks.bytes();
  return n;
}

namespace {

// Adds one path per byte of content and puts the id on the last node. Node 0 is the root. The same
// content given twice ends on the same node, so the later id wins.
void trie_insert(std::vector<TrieNode>& trie, std::string_view content, uint32_t id) {
  // An empty content would put an id on the root and so match everywhere without consuming a byte.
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
      // Nodes are named by index, not by pointer, because emplace_back may move the whole vector.
      // The edge is written first, and the node appended right after it gets exactly this index.
      next = static_cast<uint32_t>(trie.size());
      trie[node].edges.emplace_back(b, next);
      trie.emplace_back();
    }
    node = next;
  }
  trie[node].id = id;
}

// The bytes at which an added token starts: the root's edges.
void note_added_first(BpeTokenizer& t) {
  t.added_first.fill(false);
  // -1 means that there is no single starting byte; added_token_scan then tests added_first byte
  // by byte.
  t.added_lone_first = -1;
  if (t.added_trie.empty()) return;
  for (const auto& [b, child] : t.added_trie[0].edges) t.added_first[b] = true;
  // With exactly one starting byte, such as '<' for tokens written like <x>, the scan can jump
  // from one occurrence to the next with memchr.
  if (t.added_trie[0].edges.size() == 1) t.added_lone_first = t.added_trie[0].edges[0].first;
}

// Answers kNoTokenId when no edge carries b, so callers must test the result before using it as an
// index.
uint32_t trie_child(const std::vector<TrieNode>& trie, uint32_t node, uint8_t b) {
  for (const auto& [eb, child] : trie[node].edges) {
    if (eb == b) return child;
  }
  return kNoTokenId;
}

std::unique_ptr<BpeTokenizer> new_tokenizer() {
  auto t = std::make_unique<BpeTokenizer>();
  t->vocab = TokenMap(fresh_seed());
  t->merge_ranks = MergeMap(fresh_seed());
  // Serials start at 1, since 0 marks a tokenizer that was not made here and PieceMemo::bind
  // refuses it. Relaxed order is enough: the numbers only have to differ, they publish no other
  // data.
  static std::atomic<uint64_t> serials{0};
  t->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// tokenizer.json

namespace {

constexpr std::string_view kSpaceMark = "\xe2\x96\x81";  // U+2581, the space of piece-mode vocabularies

struct AddedToken {
  std::string content;
  uint32_t id;
  // Needed beside id because read_token_id accepts the whole 32-bit range, so no id value could
  // stand for a missing one.
  bool has_id;
};

struct VocabEntry {
  std::string token;
  uint32_t id;
};

// What one pass over tokenizer.json keeps.
struct JsonDoc {
  JsonValue normalizer, pre_tokenizer, post_processor, decoder;
  // The members of "model" other than vocab and merges. It starts as an empty object because
  // read_model appends to obj, and the checks look options up in it even when the file has no such
  // members.
  JsonValue model_rest = [] {
    JsonValue v;
    v.kind = JsonKind::Obj;
    return v;
  }();
  std::vector<VocabEntry> vocab;  // document order
  std::vector<std::pair<std::string, std::string>> merges;
  std::vector<AddedToken> added;
  // The content of the first added token with an option that cannot be honoured. It is recorded
  // instead of failing at once, so a malformed document is reported as such first.
  std::optional<std::string> unsupported_added;
};

// Takes a JSON number and accepts whole values from 0 to 4294967295: 7 and 7.0 pass, 7.5 and -1 do
// not.
Fallible<uint32_t> read_token_id(JsonCursor& cur) {
  Fallible<double> n = json_parse_number(cur);
  if (!n.ok()) return err(n.take_error());
  const double v = n.value();
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // The test must come before the cast below, which is undefined for values out of range.
  if (!(v >= 0.0 && v <= 4294967295.0) || std::floor(v) != v) {
    return err("json: " + plain_decimal_text(v) + " is not a token id");
  }
  return static_cast<uint32_t>(v);
}

// The value is parsed in full and dropped, so broken JSON under an unused key still fails the
// load.
Status skip_value(JsonCursor& cur) {
  Fallible<JsonValue> v = json_parse_value(cur);
  return v.ok() ? ok_status() : Status(err(v.take_error()));
}

Status read_merge(JsonCursor& cur, JsonDoc& doc) {
  cur.skip_ws();
  if (!cur.at_end() && cur.peek() == '"') {
    Fallible<std::string> s = json_parse_string(cur);
    if (!s.ok()) return err(s.take_error());
    // The split is at the first space: "a b" gives "a" and "b", and "a b c" gives "a" and "b c".
    const size_t sp = s.value().find(' ');
    if (sp == std::string::npos) return err("merge string without a space");
    doc.merges.emplace_back(s.value().substr(0, sp), s.value().substr(sp + 1));
    return ok_status();
  }
  // The usual form, a pair of strings, is read without a value tree; any other
  // element is read again from its start by the general path, which gives
  // its answer.
  const JsonCursor start = cur;
  if (!cur.at_end() && cur.peek() == '[') {
    ++cur.pos;
    Fallible<std::string> left = json_parse_string(cur);
    cur.skip_ws();
    if (left.ok() && !cur.at_end() && cur.peek() == ',') {
      ++cur.pos;
      Fallible<std::string> right = json_parse_string(cur);
      cur.skip_ws();
      if (right.ok() && !cur.at_end() && cur.peek() == ']') {
        ++cur.pos;
        doc.merges.emplace_back(std::move(left.value()), std::move(right.value()));
        return ok_status();
      }
    }
  }
  // The short path may have stopped anywhere inside the element, so the cursor goes back to its
  // start. The strings read so far are dropped and nothing was added to doc.merges.
  cur = start;
  Fallible<JsonValue> v = json_parse_value(cur);
  if (!v.ok()) return err(v.take_error());
  const JsonValue& a = v.value();
  if (!a.is(JsonKind::Arr) || a.arr.size() != 2 || !a.arr[0].is(JsonKind::Str) || !a.arr[1].is(JsonKind::Str)) {
    return err("merge entry is not a pair");
  }
  doc.merges.emplace_back(std::move(v.value().arr[0].str), std::move(v.value().arr[1].str));
  return ok_status();
}

// Vocabulary and merges go straight into flat vectors, without a value tree for what may be
// hundreds of thousands of elements. Merges stay text here because "merges" may come before
// "vocab"; tokenizer_from_json turns them into ids once the vocabulary is complete.
Status read_model(JsonCursor& cur, JsonDoc& doc) {
  return json_object_visit(cur, [&doc](std::string&& key, JsonCursor& c) -> Status {
    if (key == "vocab") {
      return json_object_visit(c, [&doc](std::string&& token, JsonCursor& e) -> Status {
        Fallible<uint32_t> id = read_token_id(e);
        if (!id.ok()) return err(id.take_error());
        doc.vocab.push_back(VocabEntry{std::move(token), id.value()});
        return ok_status();
      });
    }
    if (key == "merges") {
      return json_array_visit(c, [&doc](JsonCursor& e) -> Status { return read_merge(e, doc); });
    }
    Fallible<JsonValue> v = json_parse_value(c);
    if (!v.ok()) return err(v.take_error());
    doc.model_rest.obj.push_back(JsonEntry{std::move(key), std::move(v.value())});
    return ok_status();
  });
}

Status read_added_tokens(JsonCursor& cur, JsonDoc& doc) {
  return json_array_visit(cur, [&doc](JsonCursor& c) -> Status {
    AddedToken tok{{}, kNoTokenId, false};
    bool unsupported = false;
    Status s = json_object_visit(c, [&](std::string&& key, JsonCursor& e) -> Status {
      if (key == "id") {
        Fallible<uint32_t> id = read_token_id(e);
        if (!id.ok()) return err(id.take_error());
        tok.id = id.value(), tok.has_id = true;
        return ok_status();
      }
      if (key == "content") {
        Fallible<std::string> text = json_parse_string(e);
        if (!text.ok()) return err(text.take_error());
        tok.content = std::move(text.value());
        return ok_status();
      }
      Fallible<JsonValue> v = json_parse_value(e);
      if (!v.ok()) return err(v.take_error());
      // Whatever is not false counts, null included; an absent member is fine. These options would
      // change where a token matches, while added_token_scan compares plain bytes only.
      if ((key == "single_word" || key == "lstrip" || key == "rstrip" || key == "normalized") && !v.value().is_false()) {
        unsupported = true;
      }
      return ok_status();
    });
    if (!s.ok()) return s;
    // Decided after the whole object is read, because "content" may follow the option and the
    // message needs it.
    if (unsupported && !doc.unsupported_added) doc.unsupported_added = tok.content;
    doc.added.push_back(std::move(tok));
    return ok_status();
  });
}

// Reads the document in one pass with its members in any order. Of a kept member given twice the
// later one remains, and members not named here are parsed and dropped.
Fallible<JsonDoc> read_document(std::span<const uint8_t> text) {
  JsonDoc doc;
  JsonCursor cur(text);
  Status s = json_object_visit(cur, [&doc](std::string&& key, JsonCursor& c) -> Status {
    if (key == "model") return read_model(c, doc);
    if (key == "added_tokens") return read_added_tokens(c, doc);
    JsonValue* keep = key == "normalizer"       ? &doc.normalizer
                      : key == "pre_tokenizer"  ? &doc.pre_tokenizer
                      : key == "post_processor" ? &doc.post_processor
                      : key == "decoder"        ? &doc.decoder
                                                : nullptr;
    if (keep == nullptr) return skip_value(c);
    Fallible<JsonValue> v = json_parse_value(c);
    if (!v.ok()) return err(v.take_error());
    *keep = std::move(v.value());
    return ok_status();
  });
  if (!s.ok()) return err(s.take_error());
  return doc;
}

// The checks below look members up before they test what kind of value they hold, so json_get has
// to give an answer for values that are no objects as well.
const JsonValue& at(const JsonValue& v, std::string_view k1) { return json_get(v, k1); }
const JsonValue& at(const JsonValue& v, std::string_view k1, std::string_view k2) {
  return json_get(json_get(v, k1), k2);
}

bool null_or_false(const JsonValue& v) { return v.is(JsonKind::Null) || v.is_false(); }
bool null_or_empty(const JsonValue& v) { return v.is(JsonKind::Null) || v.is_str(""); }

std::string debug(const JsonValue& v) { return json_debug_text(v); }

// The byte-level checks; the split kind is the answer.
Fallible<SplitKind> check_byte_level(const JsonDoc& doc) {
  // The caller has already seen the type NFC, so a count of one means that no other member is
  // there to alter the normalization.
  if (doc.normalizer.obj.size() != 1) {
    return err("tokenizer.json: unsupported normalizer " + debug(doc.normalizer) +
               " (supported with NFC: {\"type\":\"NFC\"} alone)");
  }
  const JsonValue& pre = doc.pre_tokenizer;
  const JsonValue& steps = at(pre, "pretokenizers");
  if (!pre.is(JsonKind::Obj) || pre.obj.empty() || !steps.is(JsonKind::Arr) || steps.arr.size() != 2 ||
      !at(pre, "type").is_str("Sequence")) {
    return err("tokenizer.json: unsupported byte-level pre_tokenizer " + debug(pre) +
               " (supported: Sequence[Split, ByteLevel])");
  }
  const JsonValue& split = steps.arr[0];
  if (!at(split, "type").is_str("Split") || !at(split, "behavior").is_str("Isolated") ||
      !at(split, "invert").is_false()) {
    return err("tokenizer.json: unsupported Split " + debug(split) + " (supported: a Regex, Isolated, invert false)");
  }
  const JsonValue& regex = at(split, "pattern", "Regex");
  // The pattern is never run as a regular expression. It only selects one of the built-in
  // splitters, and a pattern without one must be refused, since a near match would split text
  // differently.
  std::optional<SplitKind> kind;
  if (regex.is(JsonKind::Str)) kind = split_kind_of_regex(regex.str);
  if (!kind) {
    // Left empty when the pattern is not a Regex string, so that the message can tell an absent
    // regex from an unknown one.
    std::optional<std::string> shown;
    if (regex.is(JsonKind::Str)) shown = regex.str;
    return err("tokenizer.json: unsupported Split regex " + optional_quoted_text(shown) +
               " (supported: the Qwen2 / Qwen3 pattern or the Qwen3.5 pattern only)");
  }
  const JsonValue& bl = steps.arr[1];
  // Encoding adds no leading space and splits once, by the step before this one, so both options
  // have to be false; unlike the model options below, null is not taken for false.
  if (!at(bl, "type").is_str("ByteLevel") || !at(bl, "add_prefix_space").is_false() || !at(bl, "use_regex").is_false()) {
    return err("tokenizer.json: unsupported ByteLevel pre_tokenizer " + debug(bl) +
               " (supported: add_prefix_space false, use_regex false)");
  }
  if (!at(doc.decoder, "type").is_str("ByteLevel")) {
    return err("tokenizer.json: unsupported decoder " + debug(doc.decoder) + " (supported with NFC: ByteLevel)");
  }
  const JsonValue& m = doc.model_rest;
  // Each option refused here would change the ids, and the merge code has no counterpart for any
  // of them. Null, false or an empty string says that the option is off.
  if (!at(m, "type").is_str("BPE") || !null_or_false(at(m, "byte_fallback")) || !at(m, "dropout").is(JsonKind::Null) ||
      !null_or_empty(at(m, "continuing_subword_prefix")) || !null_or_empty(at(m, "end_of_word_suffix")) ||
      !null_or_false(at(m, "ignore_merges"))) {
    return err(
        "tokenizer.json: unsupported byte-level model (supported: BPE, no byte_fallback, no dropout, no prefix/suffix, "
        "ignore_merges false)");
  }
  return *kind;
}

// The settings accepted here are carried out by fixed code, not read again later: Encoder::segment
// maps a space to the mark, and bpe_piece_bytes undoes it.
Status check_piece(const JsonDoc& doc) {
  const JsonValue& norm = doc.normalizer;
  if (!norm.is(JsonKind::Obj) || !at(norm, "type").is_str("Replace") || !at(norm, "pattern", "String").is_str(" ") ||
      !at(norm, "content").is_str(kSpaceMark)) {
    return err("tokenizer.json: unsupported normalizer " + debug(norm) + " (supported: Replace \" \" -> \"\xe2\x96\x81\")");
  }
  const JsonValue& pre = doc.pre_tokenizer;
  // Both forms give the same result: the normalizer has already replaced each space by the mark,
  // so a Split at " " finds nothing to split. That is why encoding takes no account of which one
  // was given.
  const bool pre_ok = pre.is(JsonKind::Null) ||
                      (pre.is(JsonKind::Obj) && at(pre, "type").is_str("Split") &&
                       at(pre, "pattern", "String").is_str(" ") && at(pre, "behavior").is_str("MergedWithPrevious") &&
                       at(pre, "invert").is_false());
  if (!pre_ok) {
    return err("tokenizer.json: unsupported pre_tokenizer " + debug(pre) +
               " (supported: none, or Split \" \" MergedWithPrevious)");
  }
  const JsonValue& dec = doc.decoder;
  const JsonValue& steps = at(dec, "decoders");
  // The three steps are what bpe_piece_bytes does: the mark becomes a space, <0xXX> becomes one
  // byte, and the pieces are appended to each other.
  const bool dec_ok = at(dec, "type").is_str("Sequence") && steps.is(JsonKind::Arr) && steps.arr.size() == 3 &&
                      at(steps.arr[0], "type").is_str("Replace") &&
                      at(steps.arr[0], "pattern", "String").is_str(kSpaceMark) &&
                      at(steps.arr[0], "content").is_str(" ") && at(steps.arr[1], "type").is_str("ByteFallback") &&
                      at(steps.arr[2], "type").is_str("Fuse");
  if (!dec_ok) {
    return err("tokenizer.json: unsupported decoder " + debug(dec) +
               " (supported: Sequence[Replace \"\xe2\x96\x81\" -> \" \", ByteFallback, Fuse])");
  }
  const JsonValue& m = doc.model_rest;
  if (!at(m, "type").is_str("BPE") || !at(m, "byte_fallback").is_true() || !at(m, "dropout").is(JsonKind::Null) ||
      !at(m, "continuing_subword_prefix").is(JsonKind::Null) || !at(m, "end_of_word_suffix").is(JsonKind::Null) ||
      !null_or_false(at(m, "ignore_merges"))) {
    return err(
        "tokenizer.json: unsupported model (supported: BPE, byte_fallback, no dropout, no prefix/suffix, ignore_merges "
        "false)");
  }
  return ok_status();
}

// The ids that bpe_encode puts before and after the ids of the text when the template is asked
// for.
struct Template {
  std::vector<uint32_t> prefix, suffix;
};

// Converts without the undefined cast of an out-of-range double: negative numbers and NaN become
// 0, 5.9 becomes 5, and anything from 4294967295 up becomes kNoTokenId. Whether the id exists is
// tested later, against the size of the id table.
uint32_t clamp_id(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return kNoTokenId;
  return static_cast<uint32_t>(v);
}

// Walks the "single" template once. Ids of specials met before $A go to prefix, later ones to
// suffix: a start special, $A and an end special give one id in each.
Fallible<Template> read_template_processing(const JsonValue& pp) {
  Template out;
  const JsonValue& single = at(pp, "single");
  const JsonValue& specials = at(pp, "special_tokens");
  bool seen_text = false;
  for (const JsonValue& item : single.arr) {
    const JsonValue& seq = at(item, "Sequence");
    const JsonValue& special = at(item, "SpecialToken");
    if (item.is(JsonKind::Obj) && seq.is(JsonKind::Obj) && at(seq, "id").is_str("A")) {
      if (seen_text) return err("tokenizer.json: template names $A twice");
      seen_text = true;
      continue;
    }
    if (item.is(JsonKind::Obj) && special.is(JsonKind::Obj) && at(special, "id").is(JsonKind::Str)) {
      const std::string& name = at(special, "id").str;
      // The template names a special, and special_tokens holds its ids under that name. There may
      // be several, and all are added in order.
      const JsonValue& entry = json_get(specials, name);
      const JsonValue& ids = at(entry, "ids");
      if (!entry.is(JsonKind::Obj) || !ids.is(JsonKind::Arr)) {
        return err("tokenizer.json: template special " + name + " has no ids");
      }
      for (const JsonValue& id : ids.arr) {
        if (!id.is(JsonKind::Num)) return err("tokenizer.json: template special " + name + ": a non-numeric id");
        (seen_text ? out.suffix : out.prefix).push_back(clamp_id(id.num));
      }
      continue;
    }
    return err("tokenizer.json: unsupported template item " + debug(item));
  }
  // Without $A it would be unknown where the text goes between the specials.
  if (!seen_text) return err("tokenizer.json: template has no $A");
  return out;
}

// A post-processor that adds no ids (null, ByteLevel, or a Sequence of ByteLevel steps) gives an
// empty template. A Sequence may hold at most one TemplateProcessing, since a second would wrap
// the result of the first.
Fallible<Template> read_template(const JsonValue& pp) {
  if (pp.is(JsonKind::Null)) return Template{};
  const JsonValue& type = at(pp, "type");
  if (pp.is(JsonKind::Obj) && type.is_str("ByteLevel")) return Template{};
  if (pp.is(JsonKind::Obj) && type.is_str("Sequence")) {
    const JsonValue& steps = at(pp, "processors");
    if (!steps.is(JsonKind::Arr)) return err("tokenizer.json: post_processor Sequence without processors " + debug(pp));
    const JsonValue* processing = nullptr;
    for (const JsonValue& step : steps.arr) {
      const JsonValue& st = at(step, "type");
      const bool is_tp = st.is_str("TemplateProcessing");
      if (!step.is(JsonKind::Obj) || !(st.is_str("ByteLevel") || is_tp) || (is_tp && processing != nullptr)) {
        return err("tokenizer.json: unsupported post_processor step " + debug(step) +
                   " (supported: ByteLevel, one TemplateProcessing)");
      }
      if (is_tp) processing = &step;
    }
    return processing != nullptr ? read_template_processing(*processing) : Fallible<Template>(Template{});
  }
  if (pp.is(JsonKind::Obj) && at(pp, "single").is(JsonKind::Arr) && type.is_str("TemplateProcessing")) {
    return read_template_processing(pp);
  }
  if (pp.is(JsonKind::Obj) && !pp.obj.empty()) return err("tokenizer.json: unsupported post_processor type " + debug(type));
  return err("tokenizer.json: unsupported post_processor " + debug(pp) + " (supported: TemplateProcessing)");
}

// "<0x0A>" for byte 10.
std::string fallback_token(uint8_t b) {
  // Six characters and the closing zero, so 8 bytes are enough for every uint8_t.
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// The alphabet character of b between single quotes, escaped like a char.
std::string quoted_char(uint8_t b) {
  const std::string c = alphabet_char(b);
  if (c == "'" || c == "\\") return "'\\" + c + "'";
  return "'" + c + "'";
}

}  // namespace

// The order of the steps matters: the document is read and its settings checked, then the
// vocabulary is built, then everything that is looked up in it, namely id texts, merges and byte
// ids, and last the trie. On an error the half-built tokenizer is freed with t and only the
// message gets out.
Fallible<BuiltTokenizer> tokenizer_from_json(std::span<const uint8_t> text) {
  Fallible<JsonDoc> read = read_document(text);
  if (!read.ok()) return err(read.take_error());
  JsonDoc& doc = read.value();
  auto t = new_tokenizer();

  if (doc.unsupported_added) {
    return err("tokenizer.json: added token " + *doc.unsupported_added +
               " needs single_word / lstrip / rstrip / normalized, unsupported");
  }
  // A normalizer of type NFC selects the byte-level family. Anything else, a missing normalizer
  // included, has to pass as piece mode or is refused with a message about that mode.
  if (doc.normalizer.is(JsonKind::Obj) && at(doc.normalizer, "type").is_str("NFC")) {
    Fallible<SplitKind> kind = check_byte_level(doc);
    if (!kind.ok()) return err(kind.take_error());
    t->mode = TokMode::ByteLevelNfc;
    t->split = kind.value();
  } else {
    if (Status s = check_piece(doc); !s.ok()) return err(s.take_error());
    t->mode = TokMode::Piece;
  }
  Fallible<Template> tmpl = read_template(doc.post_processor);
  if (!tmpl.ok()) return err(tmpl.take_error());
  if (doc.vocab.empty()) return err("tokenizer.json: empty model.vocab");

  // A token given twice keeps its later id.
  t->vocab.reserve(doc.vocab.size());
  {
    constexpr size_t kAhead = 8;  // slots fetched ahead of their entry
    const size_t count = doc.vocab.size();
    std::vector<uint64_t> hashes(count);
    // All hashes are computed first, so that the insert loop below knows which slots it will need
    // eight entries ahead. The reserve above keeps the slots in place, so a fetched address is
    // still the right one when its turn comes.
    for (size_t i = 0; i < count; ++i) hashes[i] = t->vocab.hash(doc.vocab[i].token);
    for (size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) t->vocab.prefetch(hashes[i + kAhead]);
      t->vocab.put(doc.vocab[i].token, hashes[i], doc.vocab[i].id, true);
    }
  }

  // The id table has one entry per id up to the largest one named. A
  // vocabulary entry takes at least five bytes of the text, so an id at or
  // beyond the text's length names a table that is mostly holes: it is
  // refused before anything is sized by it.
  uint64_t n = 0;
  // Counts the ids in the finished table, not those in the file, so an id that a repeated token
  // has lost does not enlarge the table. The sum is 64 bits wide because id 4294967295 plus one
  // would wrap to 0.
  for (uint32_t e = 0; e < t->vocab.size(); ++e) n = std::max<uint64_t>(n, uint64_t{t->vocab.id(e)} + 1);
  for (const AddedToken& a : doc.added) {
    if (!a.has_id) return err("tokenizer.json: added token " + a.content + " has no id");
    n = std::max<uint64_t>(n, uint64_t{a.id} + 1);
  }
  if (n > text.size()) {
    return err("tokenizer.json: token id " + std::to_string(n - 1) + " is beyond what a text of " +
               std::to_string(text.size()) + " bytes can hold");
  }
  t->id_bytes.assign(n, std::string());
  // Two tokens that share an id: the one that comes first in the file keeps
  // the id's text. Only entries whose token still maps to their id count.
  for (VocabEntry& e : doc.vocab) {
    // With "a" given as 1 and then as 2, the map holds 2: the first entry is skipped, the second
    // fills id 2, and id 1 stays empty. The find cannot miss, as every token in doc.vocab was put
    // above.
    if (*t->vocab.find(e.token) != e.id || !t->id_bytes[e.id].empty()) continue;
    t->id_bytes[e.id] = e.token;
  }
  for (const AddedToken& a : doc.added) {
    // An added token usually repeats a vocabulary entry, so it only fills an id that still has no
    // text.
    if (t->id_bytes[a.id].empty()) t->id_bytes[a.id] = a.content;
  }
  // Tested here because these numbers come from the post-processor, not from the vocabulary. Every
  // id that bpe_encode puts out must have a place in id_bytes.
  for (uint32_t id : tmpl.value().prefix) {
    if (id >= n) return err("tokenizer.json: template special id " + std::to_string(id) + " is outside the vocabulary");
  }
  for (uint32_t id : tmpl.value().suffix) {
    if (id >= n) return err("tokenizer.json: template special id " + std::to_string(id) + " is outside the vocabulary");
  }
  t->template_prefix = std::move(tmpl.value().prefix);
  t->template_suffix = std::move(tmpl.value().suffix);

  // Lookups go in blocks: the hashes of a block first, each slot fetched
  // ahead, then the answers, so that the table's cache misses overlap.
  t->merge_ranks.reserve(doc.merges.size());
  constexpr size_t kBlock = 16;
  // The strings are reused from block to block, so after the first few blocks joining two halves
  // rarely allocates.
  std::string joined[kBlock];
  uint64_t hashes[kBlock][3];
  struct Found {
    uint32_t left, right;
    MergeRule rule;
  };
  Found found[kBlock];
  for (size_t base = 0; base < doc.merges.size(); base += kBlock) {
    const size_t count = std::min(kBlock, doc.merges.size() - base);
    // First pass over the block: it hashes the left half, the right half and the joined text, and
    // fetches their slots without waiting for any of them.
    for (size_t k = 0; k < count; ++k) {
      const auto& [left, right] = doc.merges[base + k];
      joined[k].assign(left).append(right);
      hashes[k][0] = t->vocab.hash(left);
      hashes[k][1] = t->vocab.hash(right);
      hashes[k][2] = t->vocab.hash(joined[k]);
      for (uint64_t h : hashes[k]) t->vocab.prefetch(h);
    }
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
      const auto& [left, right] = doc.merges[base + k];
      const std::optional<uint32_t> l = t->vocab.find(left, hashes[k][0]), r = t->vocab.find(right, hashes[k][1]);
      // A merge with a half or a result outside the vocabulary is dropped without an error: no id
      // exists for it, so no word could use it.
      if (!l || !r) continue;
      const std::optional<uint32_t> m = t->vocab.find(joined[k], hashes[k][2]);
      if (!m) continue;
      t->merge_ranks.prefetch(*l, *r);
      // The rank is the merge's position in the file, dropped ones included: the second merge of
      // the second block has rank 16 + 1 = 17. Only the order of ranks matters, so gaps do no
      // harm.
      found[kept++] = Found{*l, *r, MergeRule{static_cast<uint32_t>(base + k), *m}};
    }
    // In file order, so that a pair given twice keeps its first rank.
    for (size_t k = 0; k < kept; ++k) t->merge_ranks.insert(found[k].left, found[k].right, found[k].rule);
  }

  // Encoding indexes byte_ids with any byte and tests nothing, so all 256 have to be present.
  // Piece mode looks for tokens such as <0x0A>, byte-level mode for the alphabet character of the
  // byte.
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    const std::string key = t->mode == TokMode::Piece ? fallback_token(byte) : alphabet_char(byte);
    const std::optional<uint32_t> id = t->vocab.find(key);
    if (!id) {
      if (t->mode == TokMode::Piece) {
        return err("tokenizer.json: byte_fallback without all 256 <0xXX> tokens (no " + key + ")");
      }
      char hex[8];
      std::snprintf(hex, sizeof hex, "%#04x", b);
      return err("tokenizer.json: a byte-level vocabulary without all 256 alphabet chars (byte " + std::string(hex) +
                 " = " + quoted_char(byte) + " absent)");
    }
    t->byte_ids[b] = *id;
  }

  for (const AddedToken& a : doc.added) trie_insert(t->added_trie, a.content, a.id);
  // Without added tokens trie_insert never ran, so the root is made here and the trie has a node 0
  // in every finished tokenizer.
  if (t->added_trie.empty()) t->added_trie.emplace_back();
  note_added_first(*t);

  // Measured before the return, where t is moved from and can no longer be read.
  const uint64_t bytes = tokenizer_bytes(*t);
  return BuiltTokenizer{std::move(t), bytes};
}

// ---------------------------------------------------------------------------
// tiktoken

namespace {

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Takes groups of four digits, each group giving three bytes or fewer with padding. "YQ==" holds
// the values 24 and 16, which make 0x610000 in acc; with two pads only the top byte 0x61, "a", is
// written. An empty string is refused, so no token has an empty text.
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
        // A pad still takes up its six bits, so the real bytes stay at the same places in acc for
        // every amount of padding.
        acc <<= 6;
        continue;
      }
      // Refuses a digit after a pad, as in "YQ=a".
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

// The white space of the long-text rule: White_Space and the four
// information separators U+001C..U+001F.
constexpr bool slice_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Bit k set when byte k of eight ASCII bytes is white space for the long-text
// rule (0x09..0x0D, 0x1C..0x20).
uint8_t ascii_space_bits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const uint64_t h = w | kHigh;  // bytes below 0x80: the high bit absorbs each subtraction
  // Setting the high bit makes each byte at least 0x80, and lo is at most 0x21, so no subtraction
  // borrows from the next byte. The high bit survives exactly where the byte is at least lo: 0x20
  // passes 0x1C and fails 0x21, so a space counts. All eight bytes must be below 0x80 on entry.
  const auto at_least = [h](uint64_t lo) { return (h - lo * kOnes) & kHigh; };
  const uint64_t in = (at_least(0x09) & ~at_least(0x0E)) | (at_least(0x1C) & ~at_least(0x21));
  // After the shift, byte k has its flag at bit 8k. The multiplier has a factor 2^(56 - 7k) for
  // it, which moves the flag to bit 56 + k, so the top byte collects all eight. Byte 0 is the low
  // end of w, the first in memory on a little-endian host.
  return static_cast<uint8_t>(((in >> 7) * 0x0102040810204080ULL) >> 56);
}

// A rank: optional '+' and decimal digits, 0 to 2^32-1, after trimming
// Unicode white space at both ends.
std::optional<uint32_t> parse_rank(std::string_view s) {
  // The usual rank is digits alone.
  if (!s.empty() && s.size() <= 9 &&
      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits reach 999999999 at most, which fits 32 bits, so this loop needs no overflow
    // test.
    uint32_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
  }
  if (utf8_check({reinterpret_cast<const uint8_t*>(s.data()), s.size()})) return std::nullopt;
  // Code points are listed with their offsets because trimming at the end has to step backwards
  // over white space of varying byte length.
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
  // Runs from the first kept code point to the start of the first trimmed one behind it: for " 42
  // " from offset 1 to 3. If nothing was trimmed at the end, it runs to the end of s.
  std::string_view core = s.substr(cps[b].first, (e < cps.size() ? cps[e].first : s.size()) - cps[b].first);
  if (!core.empty() && core[0] == '+') core.remove_prefix(1);
  if (core.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : core) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after every digit, so v is below 2^32 before each multiplication and cannot overflow
    // 64 bits however long the number is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Each line holds a token in base64, a space and its rank, which is also its id. Tokens are stored
// in the byte-level alphabet, so the vocabulary, byte lookup and merging work as for
// tokenizer.json. The ranks must run from 0 without a gap and the specials must continue them;
// only then is the id table allocated.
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
  // Holds only the ranks beyond the bitmap, so one huge rank costs a set entry instead of a huge
  // bitmap.
  std::unordered_set<uint32_t> seen_high;
  size_t line_no = 0;
  size_t pos = 0;
  std::string alpha;
  // A guess at the number of lines from an average length; put enlarges the table if there are
  // more.
  t->vocab.reserve(text.size() / 16);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Steps past the newline. A last line without one puts pos beyond the text, which ends the
    // loop just as well.
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped but counted, so that line numbers in messages match the file.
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
    // The bitmap only answers here and is set two lines below, while insert on the set tests and
    // records in one step.
    const bool again = *rank < seen_low.size() ? seen_low[*rank] : !seen_high.insert(*rank).second;
    if (again) return err("tiktoken: line " + ln() + ": rank " + std::to_string(*rank) + " appears twice");
    if (*rank < seen_low.size()) seen_low[*rank] = true;
    ranks.emplace_back(*rank, entry);
  }
  if (ranks.empty()) return err("tiktoken: an empty model");

  uint64_t n = 0;
  for (const auto& [rank, token] : ranks) n = std::max<uint64_t>(n, uint64_t{rank} + 1);
  // The ranks are distinct, so they fill 0 to n - 1 exactly when there are n of them. For 0, 1 and
  // 3, n is 4 but only three are there, and the search below names 2.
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
    // Ids below n belong to ranks, so a special there would overwrite a token's text in id_bytes.
    if (s.id < n) {
      return err("tiktoken: the special " + s.name + " has id " + std::to_string(s.id) + ", inside the " +
                 std::to_string(n) + " mergeable ranks");
    }
    if (s.name.empty()) return err("tiktoken: an empty special at id " + std::to_string(s.id));
    if (!special_at.try_emplace(s.id, i).second) return err("tiktoken: two specials at id " + std::to_string(s.id));
  }
  uint64_t total = n;
  for (const TiktokenSpecial& s : specials) total = std::max<uint64_t>(total, uint64_t{s.id} + 1);
  // The same count as for the ranks, starting at n: with n = 100 and specials at 100 and 102,
  // total is 103 while only 102 ids are taken, and 101 is reported.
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
  // Ranks get their text in alphabet form, specials their name as written; bpe_piece_bytes tells
  // them apart by whether the text decodes.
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
  // The root is made even when there are no specials. Specials go into the trie alone and not into
  // vocab, so ordinary text can never turn into one by merging.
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
  // One possible cut of a vocabulary entry at byte offset at. In cuts, hash belongs to the left
  // half and left is unused; in halves, hash belongs to the right half and left is the id already
  // found.
  struct Cut {
    uint32_t entry;
    uint32_t at;
    uint64_t hash;
    uint32_t left;
  };
  std::vector<Cut> cuts, halves;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> pairs;  // (left, right, id of the whole)
  // Keeps a block small enough that the slots fetched for it are likely still in the cache when
  // the next pass reads them.
  constexpr uint32_t kEntriesPerBlock = 64;
  for (uint32_t first = 0; first < t->vocab.size(); first += kEntriesPerBlock) {
    const uint32_t last = std::min<uint32_t>(first + kEntriesPerBlock, static_cast<uint32_t>(t->vocab.size()));
    cuts.clear();
    for (uint32_t e = first; e < last; ++e) {
      const std::string_view whole = t->vocab.key(e);
      for (uint32_t at = 1; at < whole.size(); ++at) {
        // Alphabet characters above ASCII take two bytes in UTF-8 but stand for one byte of the
        // token. For the bytes C4 A0 61, offset 1 is skipped and only the cut at 2 is tried.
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
      // Most cuts end here, so the right half is hashed and fetched only when the left half is a
      // token.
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
    // For a token "abc" of rank 300 whose parts "ab" and "c" are tokens, this adds (ab, c) with
    // rank 300 and result 300. Two halves make one text and each text occurs once in the
    // vocabulary, so no pair is inserted twice.
    for (const auto& [left, right, id] : pairs) t->merge_ranks.insert(left, right, MergeRule{id, id});
  }

  const uint64_t bytes = tokenizer_bytes(*t);
  return BuiltTokenizer{std::move(t), bytes};
}

// ---------------------------------------------------------------------------
// Encode

std::optional<MergeRule> merge_lookup(const BpeTokenizer& t, uint32_t left, uint32_t right) {
  // Merge rules were made only for pairs of ranked tokens, so a pair with a special is answered
  // from the joined text instead. The words built in encoding hold no specials and use merge_ranks
  // directly.
  if (t.mode == TokMode::Tiktoken && (left >= t.mergeable || right >= t.mergeable)) {
    // A special is no mergeable token, yet its text may still join another
    // into one.
    if (left >= t.id_count() || right >= t.id_count()) return std::nullopt;
    std::string joined;
    joined.reserve(t.id_bytes[left].size() + t.id_bytes[right].size());
    joined.append(t.id_bytes[left]).append(t.id_bytes[right]);
    const std::optional<uint32_t> m = t.vocab.find(joined);
    if (!m) return std::nullopt;
    // Rank and result are the same number, as in the rules that tiktoken_read inserts.
    return MergeRule{*m, *m};
  }
  if (const MergeRule* m = t.merge_ranks.find(left, right)) return *m;
  return std::nullopt;
}

namespace {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;  // above every rank: ranks are merge positions or ids

struct MergeCandidate {
  uint32_t pos;
  uint32_t rank, left, right;
  uint32_t merged;  // follows from (left, right); not part of the order
  // Used with std::greater, this turns the standard max-heap into a min-heap: the lowest rank
  // comes first and, among equal ranks, the leftmost position.
  bool operator>(const MergeCandidate& o) const {
    if (rank != o.rank) return rank > o.rank;
    if (pos != o.pos) return pos > o.pos;
    if (left != o.left) return left > o.left;
    return right > o.right;
  }
};

// Words up to this many ids merge by scanning their pair ranks, which beats
// the heap's bookkeeping on the short words real text is made of.
constexpr size_t kScanMergeMax = 64;

// Buffers one encode call reuses for all its words.
struct MergeScratch {
  std::vector<uint32_t> word;
  std::vector<uint32_t> next, prev;
  std::vector<uint8_t> alive;
  std::vector<MergeCandidate> heap;
};

// The lowest-rank adjacent pair, leftmost among equals, merges first, until no
// pair has a rank. Short words: one rank per adjacent pair, rescanned for the
// least after each merge, and only the two pairs beside a merge looked up
// again.
void merge_scan(const BpeTokenizer& t, const uint32_t* in, size_t n, std::vector<uint32_t>& out) {
  // rank[k] and merged[k] describe the pair of ids[k] and ids[k + 1], so n ids have n - 1 valid
  // entries. The arrays are on the stack with a fixed size: n must not exceed kScanMergeMax.
  uint32_t ids[kScanMergeMax], rank[kScanMergeMax], merged[kScanMergeMax];
  std::memcpy(ids, in, n * sizeof(uint32_t));
  auto look = [&](size_t k) {
    const MergeRule* m = t.merge_ranks.find(ids[k], ids[k + 1]);
    rank[k] = m ? m->rank : kNoRank;
    merged[k] = m ? m->merged : 0;
  };
  for (size_t k = 0; k + 1 < n; ++k) look(k);
  while (n > 1) {
    size_t best = 0;
    for (size_t k = 1; k + 1 < n; ++k) {
      // The strict comparison keeps the leftmost of several equal ranks, which is the order
      // merge_heap follows too.
      if (rank[k] < rank[best]) best = k;
    }
    if (rank[best] == kNoRank) break;
    ids[best] = merged[best];
    // With n = 5 and best = 1, the element at 2 goes away and the 2 elements at 3 and 4 move down
    // by one. The loop condition n > 1 and best <= n - 2 keep this from going below zero.
    const size_t tail = n - best - 2;  // elements after the removed one
    std::memmove(ids + best + 1, ids + best + 2, tail * sizeof(uint32_t));
    std::memmove(rank + best + 1, rank + best + 2, tail * sizeof(uint32_t));
    std::memmove(merged + best + 1, merged + best + 2, tail * sizeof(uint32_t));
    --n;
    // Only the pairs that contain the new id have changed: the one starting at it, if a right
    // neighbour is left, and the one ending at it.
    if (best + 1 < n) look(best);
    if (best > 0) look(best - 1);
  }
  out.insert(out.end(), ids, ids + n);
}

// Long words: the merge heap, in place over prev/next links; stale candidates
// are dropped when they come up.
void merge_heap(const BpeTokenizer& t, std::vector<uint32_t>& ids, MergeScratch& s, std::vector<uint32_t>& out) {
  const auto n = static_cast<uint32_t>(ids.size());
  s.next.resize(n);
  s.prev.resize(n);
  s.alive.assign(n, 1);
  for (uint32_t k = 0; k < n; ++k) {
    // The value n means "no neighbour" in both directions, so a single test against n covers
    // either end.
    s.prev[k] = k == 0 ? n : k - 1;
    s.next[k] = k + 1;  // n for the last: none
  }
  auto& heap = s.heap;
  heap.clear();
  const auto push = [&](uint32_t pos, uint32_t a, uint32_t b) {
    if (const MergeRule* m = t.merge_ranks.find(a, b)) {
      heap.push_back({pos, m->rank, a, b, m->merged});
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  for (uint32_t k = 0; k + 1 < n; ++k) push(k, ids[k], ids[k + 1]);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const MergeCandidate c = heap.back();
    heap.pop_back();
    const uint32_t p = c.pos;
    // A candidate is not removed from the heap when one of its ids is merged away; it is
    // recognized here. If the ids at p and at its present neighbour still equal the recorded pair,
    // the rule applies, whenever the candidate was pushed.
    if (!s.alive[p] || ids[p] != c.left) continue;
    const uint32_t q = s.next[p];
    if (q >= n || !s.alive[q] || ids[q] != c.right) continue;
    ids[p] = c.merged;
    // The left position takes the merged id and the right one dies. Positions so keep their order
    // from left to right, which the tie-break by pos depends on.
    s.alive[q] = 0;
    s.next[p] = s.next[q];
    if (s.next[p] < n) s.prev[s.next[p]] = p;
    // The merge made two new pairs at most, one on each side; push ignores those without a rule.
    if (s.prev[p] < n) push(s.prev[p], ids[s.prev[p]], ids[p]);
    if (s.next[p] < n) push(p, ids[p], ids[s.next[p]]);
  }
  // Starting at position 0 is right because only the right half of a pair dies, so position 0
  // stays alive.
  for (uint32_t k = 0; k < n; k = s.next[k]) out.push_back(ids[k]);
}

// Appends to out and keeps what it holds. For long words ids is used as working space and changed,
// so callers must fill it again for every word.
void merge_word(const BpeTokenizer& t, std::vector<uint32_t>& ids, MergeScratch& s, std::vector<uint32_t>& out) {
  const size_t n = ids.size();
  if (n == 0) return;
  if (n == 1) {
    out.push_back(ids[0]);
    return;
  }
  // Specials never reach a word, so the table answers every lookup here.
  if (n <= kScanMergeMax) {
    merge_scan(t, ids.data(), n, out);
  } else {
    merge_heap(t, ids, s, out);
  }
}

}  // namespace

void bpe_merge(const BpeTokenizer& t, std::vector<uint32_t>& ids, std::vector<uint32_t>& out) {
  MergeScratch s;
  merge_word(t, ids, s, out);
}

// Cuts text into ranges that follow each other without gaps. A cut falls after kSliceWindow code
// points, and also where a run of only white space or only other characters would exceed
// kSliceRun. A run cut does not restart the window count, so windows lie at fixed distances from
// the start of the text.
std::vector<std::pair<size_t, size_t>> tiktoken_slices(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  size_t slice_begin = 0;
  size_t in_window = 0;  // code points of the current window so far
  bool cls = false;
  size_t run = 0;
  // Computed at compile time from slice_space, so the table and the function cannot disagree.
  static constexpr std::array<bool, 128> kAsciiSpace = [] {
    std::array<bool, 128> a{};
    for (uint32_t c = 0; c < 128; ++c) a[c] = slice_space(c);
    return a;
  }();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < text.size()) {
    // Eight ASCII code points at once, when they cannot end a window and their
    // runs cannot reach the limit: only the run at their end carries on.
    if (in_window > 0 && in_window + 8 <= kSliceWindow && i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        const uint8_t spaces = ascii_space_bits(w);
        const uint8_t same = cls ? 0xFF : 0x00;
        // The lowest set bit is the first byte whose class differs from the current run, and lead
        // is the number of bytes that still extend it. Inside a word, "ab cd ef" has spaces at
        // bits 2 and 5, so differ is 0x24 and lead is 2.
        const uint8_t differ = spaces ^ same;
        const size_t lead = differ == 0 ? 8 : static_cast<size_t>(__builtin_ctz(differ));
        // Only the run carried in needs a test. A run that starts inside the block is at most
        // eight long, so this relies on kSliceRun being at least 8.
        if (run + lead <= kSliceRun) {
          if (differ == 0) {
            run += 8;
          } else {
            const bool last = spaces >> 7;
            const uint8_t unlike_last = last ? static_cast<uint8_t>(~spaces) : spaces;
            // Finds the last byte that is unlike the final one and counts the bytes after it. In
            // "ab cd ef" that is bit 5, so run is 7 - 5 = 2 for "ef". Zero means that all eight
            // are alike but of the other class than before, a new run of 8.
            run = unlike_last == 0 ? 8 : static_cast<size_t>(7 - (31 - __builtin_clz(unlike_last)));
            cls = last;
          }
          in_window += 8;
          i += 8;
          continue;
        }
      }
    }
    // Where the current code point starts. Both cuts are made here, so it becomes the first of the
    // next slice.
    const size_t at = i;
    bool space;
    if (s[i] < 0x80) {
      space = kAsciiSpace[s[i]];
      ++i;
    } else {
      size_t k = i;  // a copy, so that i stays in a register
      space = slice_space(utf8_next(text, k));
      i = k;
    }
    if (in_window == kSliceWindow) {
      // A window boundary is a cut, and the class count starts afresh.
      out.emplace_back(slice_begin, at);
      slice_begin = at;
      in_window = 0;
    }
    // The first code point of a window sets the class. The block path above needs a valid class
    // and therefore requires in_window to be above zero.
    if (in_window == 0) {
      cls = space, run = 1;
    } else {
      // Written without a branch on the class: it changes at every word.
      run = space == cls ? run + 1 : 1;
      cls = space;
      if (run > kSliceRun) {
        out.emplace_back(slice_begin, at);
        slice_begin = at;
        run = 1;
      }
    }
    ++in_window;
  }
  // Closes the last slice; an empty text gives no slice at all.
  if (slice_begin < text.size()) out.emplace_back(slice_begin, text.size());
  return out;
}

namespace {

// The ids of recently encoded pieces, per thread: text repeats its words, and
// a piece that was merged once is copied from here afterwards. Bounded: when
// it fills up it starts afresh. It belongs to one tokenizer at a time (by
// serial) and is only read and written by the encode running on its thread.
class PieceMemo {
 public:
  static constexpr size_t kSlots = 1u << 15;
  // Half the slots stay empty, which keeps probes short and guarantees that take and keep reach an
  // empty slot.
  static constexpr size_t kMaxEntries = kSlots / 2;
  static constexpr size_t kMaxPiece = 128;  // longer pieces rarely repeat

  // Makes the memo serve t; answers false when it cannot (an unbuilt tokenizer).
  bool bind(const BpeTokenizer& t) {
    // Serial 0 is shared by all tokenizers that new_tokenizer did not number, so entries of one
    // could be taken for another's.
    if (t.serial == 0) return false;
    // A different tokenizer gives other ids for the same text, so everything is dropped. The slots
    // are first allocated here too, so a thread that never encodes pays nothing for them.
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

  // Packs a short piece into w0 and w1 so that comparing it takes two integer tests. The piece
  // must not be empty, since the last branch reads p[0]. The key holds a view of the piece, whose
  // bytes must stay in place until keep has run.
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
        // For n = 11 this loads bytes 3 to 10 and shifts out the five that w0 holds already (40
        // bits), which leaves bytes 8 to 10 on a little-endian host.
        k.w1 = load8(p + n - 8) >> (8 * (16 - n));
      }
    } else if (n >= 4) {
      // For n = 6 the second load covers bytes 2 to 5 and is shifted by 16 bits, so the bytes
      // loaded twice land on themselves and the OR changes nothing.
      k.w0 = uint64_t{load4(p)} | (uint64_t{load4(p + n - 4)} << (8 * (n - 4)));
    } else {
      k.w0 = uint64_t{p[0]} | (uint64_t{p[n / 2]} << (8 * (n / 2))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
    }
    uint64_t h = (k.w0 ^ seed_) * 0x9e3779b97f4a7c15ULL;
    // The length is mixed in because a piece that ends in zero bytes has the same words as the
    // shorter piece without them. take compares the length for the same reason.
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
      // For a longer piece w0 is only its hash, so the bytes themselves have to confirm the match.
      if (n > 16 && std::memcmp(keys_.data() + s.key_off, k.text.data(), n) != 0) continue;
      if (s.id_count == 1) {
        out.push_back(s.ids);
      } else {
        out.insert(out.end(), ids_.begin() + s.ids, ids_.begin() + s.ids + s.id_count);
      }
      return true;
    }
  }

  // Stores a piece that take has just failed to find; it does not look for an existing entry. When
  // the memo is half full everything is dropped, which is cheaper than tracking which entries are
  // old.
  void keep(const Key& k, const uint32_t* ids, size_t count) {
    if (entries_ == kMaxEntries) clear();
    size_t i = k.hash & (kSlots - 1);
    while (slots_[i].key_len != 0) i = (i + 1) & (kSlots - 1);
    Slot& s = slots_[i];
    // Both numbers fit 16 bits: byte_piece keeps only pieces up to kMaxPiece bytes, and a piece
    // never has more ids than bytes.
    s = Slot{k.w0, k.w1, 0, 0, static_cast<uint16_t>(k.text.size()), static_cast<uint16_t>(count)};
    if (k.text.size() > 16) {
      s.key_off = static_cast<uint32_t>(keys_.size());
      keys_.append(k.text);
    }
    if (count == 1) {
      // Most repeated words are a single token, so the id is put in the slot itself and take needs
      // no second memory access.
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

// One memo per thread, so encodes on different threads need no lock. It outlives the call, which
// is how later texts profit from earlier ones.
thread_local PieceMemo piece_memo;

// One encode call: its output, its reused buffers and the memo.
struct Encoder {
  // The encoder only refers to the tokenizer and the output vector, so both must outlive it.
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
    // encode_piece appends to out, so what lies behind this mark afterwards is exactly the result
    // for this piece and can be copied into the memo.
    const size_t mark = out.size();
    encode_piece(piece);
    memo->keep(key, out.data() + mark, out.size() - mark);
  }

  void encode_piece(std::string_view piece) {
    if (t.mode == TokMode::Tiktoken) {
      alpha.clear();
      byte_level_encode(piece, alpha);
      // In tiktoken mode a piece that is a token as a whole is answered directly, before any
      // merging. The other byte-level mode skips this and lets the merge rules alone decide.
      if (const std::optional<uint32_t> id = t.vocab.find(alpha)) {
        out.push_back(*id);
        return;
      }
    }
    std::vector<uint32_t>& word = scratch.word;
    word.resize(piece.size());
    // Every byte starts as its own token; merging then joins them.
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
          // The space is replaced during lookup, so no normalized copy of the text is made.
          const std::string_view key = cp == 0x20 ? kSpaceMark : bytes;
          if (const std::optional<uint32_t> id = t.vocab.find(key)) {
            word.push_back(*id);
          } else {
            // A character without a token is spelled out in byte tokens: an unknown "é" becomes
            // those of 0xC3 and 0xA9. A space whose mark is missing gives the three bytes of the
            // mark.
            for (char c : key) word.push_back(t.byte_ids[static_cast<uint8_t>(c)]);
          }
        }
        // In piece mode the whole segment is one word, so longer text goes through merge_heap.
        merge_word(t, word, scratch, out);
        return;
      }
      case TokMode::ByteLevelNfc: {
        // Normalization comes after the added tokens are cut out, so those are matched against the
        // text as given. The view may point into normalized, which the next segment overwrites;
        // the pieces are used up before that.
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

  // Finds added tokens from left to right, the longest at each position, and sends the text
  // between them to segment. pending is the start of the text not yet sent.
  void added_token_scan(std::string_view slice) {
    size_t pending = 0, i = 0;
    // Without added tokens the loop is skipped and the whole slice goes to segment.
    const bool any = !t.added_trie.empty() && !t.added_trie[0].edges.empty();
    const auto* s = reinterpret_cast<const uint8_t*>(slice.data());
    while (any && i < slice.size()) {
      if (t.added_lone_first >= 0) {
        const void* at = std::memchr(s + i, t.added_lone_first, slice.size() - i);
        if (at == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(at) - s);
      } else if (!t.added_first[s[i]]) {
        ++i;
        continue;
      }
      uint32_t node = 0, found = kNoTokenId;
      size_t depth = 0;
      for (size_t k = i; k < slice.size(); ++k) {
        node = trie_child(t.added_trie, node, s[k]);
        if (node == kNoTokenId) break;
        // Remembers the last complete token while the walk goes on. With "<a>" and "<a><b>" as
        // tokens, the text "<a><c>" leaves the trie at "c" and falls back to "<a>" with depth 3.
        if (t.added_trie[node].id != kNoTokenId) found = t.added_trie[node].id, depth = k - i + 1;
      }
      if (found == kNoTokenId) {
        // Only one byte is skipped, since a token may start inside the failed match. The byte
        // stays pending and is encoded as ordinary text.
        ++i;
        continue;
      }
      // The text before the token goes first, so that ids come out in text order.
      if (i > pending) segment(slice.substr(pending, i - pending));
      out.push_back(found);
      i += depth;
      pending = i;
    }
    if (pending < slice.size()) segment(slice.substr(pending));
  }
};

}  // namespace

std::vector<uint32_t> bpe_encode(const BpeTokenizer& t, std::string_view text, bool with_template) {
  std::vector<uint32_t> out;
  // Guesses one id per three bytes of text, which spares most regrowth; it is no limit.
  out.reserve(text.size() / 3 + t.template_prefix.size() + t.template_suffix.size() + 1);
  if (with_template) out.insert(out.end(), t.template_prefix.begin(), t.template_prefix.end());
  Encoder enc(t, out);
  if (t.mode == TokMode::Tiktoken) {
    // Every slice is scanned on its own, so neither a special nor a piece reaches across a cut.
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
  // An unknown id, and below an id without text, appends nothing and is no error.
  if (id >= t.id_count()) return;
  const std::string& stored = t.id_bytes[id];
  if (stored.empty()) return;
  if (t.mode == TokMode::Piece) {
    // "<0x0A>" is six bytes with its digits at 3 and 4, giving 0 * 16 + 10. The byte is written
    // raw and may be part of a longer character, so the output is complete UTF-8 only once all
    // pieces are joined.
    if (stored.size() == 6 && stored.compare(0, 3, "<0x") == 0 && stored[5] == '>') {
      const int h = hex_digit(static_cast<uint8_t>(stored[3])), l = hex_digit(static_cast<uint8_t>(stored[4]));
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        return;
      }
    }
    for (size_t i = 0; i < stored.size();) {
      // Near the end compare sees fewer than three bytes, which cannot equal the mark, so those
      // are copied one at a time.
      if (stored.compare(i, kSpaceMark.size(), kSpaceMark) == 0) {
        out.push_back(' ');
        i += kSpaceMark.size();
      } else {
        out.push_back(stored[i++]);
      }
    }
    return;
  }
  // Text outside the alphabet (an added token or a special) comes out as
  // written.
  if (!byte_level_decode(stored, out)) out.append(stored);
}

// The vocabulary is asked first, so its id wins for a text that is an added token too. The trie is
// then needed for added tokens and tiktoken specials, which the vocabulary may not hold.
std::optional<uint32_t> token_id_of(const BpeTokenizer& t, std::string_view piece) {
  if (const std::optional<uint32_t> id = t.vocab.find(piece)) return id;
  if (t.added_trie.empty() || piece.empty()) return std::nullopt;
  uint32_t node = 0;
  for (char c : piece) {
    node = trie_child(t.added_trie, node, static_cast<uint8_t>(c));
    if (node == kNoTokenId) return std::nullopt;
  }
  // The piece is only the beginning of a longer added token.
  if (t.added_trie[node].id == kNoTokenId) return std::nullopt;
  return t.added_trie[node].id;
}

// Copies the valid stretches and puts U+FFFD in place of each fault. For "a" followed by E2 82,
// valid_up_to is 1 and the sequence is cut short by the end, so the result is "a" and one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()) + i, bytes.size() - i);
    std::optional<Utf8Fault> f = utf8_check(rest);
    if (!f) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, f->valid_up_to));
    out.append("\xef\xbf\xbd");
    // An incomplete sequence at the end is one replacement for all its bytes.
    i += f->valid_up_to + (f->error_len == 0 ? rest.size() - f->valid_up_to : f->error_len);
  }
  return out;
}

}  // namespace moe_compute
