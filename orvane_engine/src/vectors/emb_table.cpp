#include "orvane_engine/src/vectors/emb_table.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/src/file_read.hpp"
#include "base/src/utf8.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/vectors/glove_lines.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr uint64_t kMinDims = 8;
// Pieces one pool task writes (4 MiB of containers).
constexpr uint64_t kPiecesPerTask = 65536;

struct Store {
  std::shared_mutex mu;
  EmbTableRef table;
};

Store& store() {
  static Store s;
  return s;
}

bool lower_equal(std::string_view a, std::string_view word) {
  if (a.size() != word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool parse_glove_f32(std::string_view t, float& out) {
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  const std::string_view body = t.substr(i);
  if (lower_equal(body, "inf") || lower_equal(body, "infinity")) {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (lower_equal(body, "nan")) {
    out = neg ? -NAN : NAN;
    return true;
  }
  size_t digits = 0;
  size_t j = i;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++digits;
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++digits;
  }
  if (digits == 0) return false;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (j != t.size()) return false;
  // from_chars rounds the plain decimal text once to the nearest f32, as
  // strtof does, without a copy or the locale; the sign goes on after, which
  // round-to-nearest allows. A text it does not take whole (out of range
  // either way) goes to strtof, whose overflow and underflow answers stand.
  float magnitude = 0;
  const char* const first = t.data() + i;
  const char* const last = t.data() + t.size();
  const std::from_chars_result r = std::from_chars(first, last, magnitude, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == last) {
    out = neg ? -magnitude : magnitude;
    return true;
  }
  const std::string text(t);
  errno = 0;
  char* end = nullptr;
  out = std::strtof(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

EmbTableRef emb_store_current() {
  Store& s = store();
  std::shared_lock lock(s.mu);
  return s.table;
}

void emb_store_install(EmbTableRef table) {
  Store& s = store();
  EmbTableRef old;
  {
    std::unique_lock lock(s.mu);
    old = std::move(s.table);
    s.table = std::move(table);
  }
  // The old table goes outside the lock, when its last reader lets it go.
}

base::Result<EmbTableRef> glove_parse(const std::string& path, uint64_t max_words) {
  if (path.find('\0') != std::string::npos) return base::error("file name contained an unexpected NUL byte");
  auto parsed = glove_file_parse(path, kMinDims);
  if (!parsed.ok()) return base::error(path + ": " + parsed.error());
  // The shares' lines come back in file order, so taking them in turn builds
  // the table a single pass would: the first accepted line sets the dims, a
  // later line of a word replaces it, and the count stops at max_words.
  std::vector<GloveLines>& pieces = parsed.value();
  uint64_t candidates = 0;
  for (const GloveLines& p : pieces) {
    if (!p.utf8) return base::error("stream did not contain valid UTF-8");
    candidates += p.rows.size();
  }
  auto table = std::make_shared<EmbTable>();
  table->words.reserve(std::min(candidates, max_words));
  bool dims_set = false;
  for (GloveLines& p : pieces) {
    for (auto& [word, comps] : p.rows) {
      if (table->words.size() >= max_words) break;
      if (!dims_set) {
        table->dims = comps.size();
        dims_set = true;
      } else if (comps.size() != table->dims) {
        continue;
      }
      table->words.insert_or_assign(std::move(word), std::move(comps));
    }
  }
  if (!dims_set || table->words.empty()) return base::error("no embedding vectors parsed");
  return EmbTableRef(std::move(table));
}

base::HugeVector<uint8_t> emb_blob_build(const EmbTable& table) {
  // Sorted by the first eight bytes read big-endian (zeros past the end),
  // which orders as the bytes do, so that most comparisons touch neither
  // string; a tie falls back to the whole words.
  struct Kept {
    uint64_t head;
    const std::pair<const std::string, std::vector<float>>* entry;
  };
  std::vector<Kept> kept;
  kept.reserve(table.words.size());
  uint64_t bytes = 8;
  for (const auto& entry : table.words) {
    if (entry.first.size() >= 256) continue;
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < entry.first.size() ? static_cast<uint8_t>(entry.first[i]) : 0);
    }
    kept.push_back({head, &entry});
    bytes += 1 + entry.first.size() + 4 * entry.second.size();
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.head != b.head) return a.head < b.head;
    const std::string& x = a.entry->first;
    const std::string& y = b.entry->first;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](char p, char q) { return static_cast<uint8_t>(p) < static_cast<uint8_t>(q); });
  });
  base::HugeVector<uint8_t> blob(bytes);
  const uint32_t dims = static_cast<uint32_t>(table.dims);
  const uint32_t count = static_cast<uint32_t>(kept.size());
  std::memcpy(blob.data(), &dims, 4);
  std::memcpy(blob.data() + 4, &count, 4);
  uint8_t* at = blob.data() + 8;
  for (const Kept& k : kept) {
    const auto& [word, v] = *k.entry;
    *at++ = static_cast<uint8_t>(word.size());
    std::memcpy(at, word.data(), word.size());
    at += word.size();
    if (!v.empty()) std::memcpy(at, v.data(), 4 * v.size());
    at += 4 * v.size();
  }
  return blob;
}

base::HugeVector<uint8_t> emb_pieces_build(std::span<const uint8_t> blob, uint32_t generation) {
  const uint64_t pieces = std::max<uint64_t>(1, (blob.size() + kEmbPieceBytes - 1) / kEmbPieceBytes);
  base::HugeVector<uint8_t> out(64 * pieces, 0);
  auto fill = [&out, blob, generation](uint64_t first, uint64_t last) {
    for (uint64_t j = first; j < last; ++j) {
      uint8_t* c = out.data() + 64 * j;
      const uint64_t from = kEmbPieceBytes * j;
      const uint64_t n = std::min<uint64_t>(kEmbPieceBytes, blob.size() - std::min<uint64_t>(from, blob.size()));
      const uint16_t one = 1;
      c[0] = kKindEmbPiece;
      c[1] = static_cast<uint8_t>(n);
      std::memcpy(c + 2, &generation, 4);
      std::memcpy(c + 6, &one, 2);
      std::memcpy(c + 8, &j, 8);
      if (n > 0) std::memcpy(c + 16, blob.data() + from, n);
    }
  };
  // Each piece is written on its own, so a large table's go over the pool.
  const uint64_t parts = (pieces + kPiecesPerTask - 1) / kPiecesPerTask;
  if (parts < 2) {
    fill(0, pieces);
    return out;
  }
  runtime::Tasks tasks;
  tasks.reserve(parts);
  for (uint64_t k = 0; k < parts; ++k) {
    tasks.emplace_back([&fill, k, pieces] { fill(k * kPiecesPerTask, std::min(pieces, (k + 1) * kPiecesPerTask)); });
  }
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(tasks), 0, parts);
  return out;
}

base::Result<EmbTableRef> emb_blob_parse(std::span<const uint8_t> blob) {
  const base::Error corrupt = base::error("corrupt embedding blob");
  const uint64_t b = blob.size();
  if (b < 8) return corrupt;
  uint32_t dims, count;
  std::memcpy(&dims, blob.data(), 4);
  std::memcpy(&count, blob.data() + 4, 4);
  auto table = std::make_shared<EmbTable>();
  table->dims = dims;
  uint64_t p = 8;
  for (uint32_t r = 0; r < count; ++r) {
    if (p >= b) return corrupt;
    const uint64_t len = blob[p];
    if (b < p + 1 + len + 4 * uint64_t{dims}) return corrupt;
    std::string word = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(blob.data() + p + 1), len));
    std::vector<float> v(dims);
    if (dims > 0) std::memcpy(v.data(), blob.data() + p + 1 + len, 4 * uint64_t{dims});
    table->words[std::move(word)] = std::move(v);
    p += 1 + len + 4 * uint64_t{dims};
  }
  return EmbTableRef(std::move(table));
}

}  // namespace orvane_engine::vectors
