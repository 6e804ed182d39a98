/*
 * Turns texts into unit vectors and 352-bit sign codes, and measures how well the codes keep the
 * vectors' ranking. A text is cut into words, the table rows of its known words are averaged and
 * scaled, and the result is projected to signs. The recall meter takes one reference to the
 * current table and runs queries and corpus through that same path, so both sides use the same
 * rows. It then ranks the corpus twice per query, by dot product and by differing bits, and counts
 * the shared top k.
 */
#include "orvane_engine/src/vectors/text_code.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "base/src/splitmix.hpp"

namespace orvane_engine::vectors {

namespace {

bool word_byte(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Sorting with a NaN among the scores has no order to follow.
[[noreturn]] void unordered_scores() { throw std::runtime_error("emb_recall: a score that is not a number cannot be ordered"); }

}  // namespace

std::vector<std::string_view> text_words(std::string_view text, std::vector<std::string>& lowered) {
  lowered.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (!word_byte(static_cast<uint8_t>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    std::string w;
    while (j < text.size() && word_byte(static_cast<uint8_t>(text[j]))) {
      const char c = text[j];
      w.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++j;
    }
    lowered.push_back(std::move(w));
    i = j;
  }
  return {lowered.begin(), lowered.end()};
}

// A repeated word adds its row each time it occurs, and an unknown word changes neither the sum
// nor the count.
std::optional<std::vector<float>> embed_code(const EmbTable& table, std::string_view text) {
  std::vector<std::string> words;
  text_words(text, words);
  std::vector<float> v(table.dims, 0.0f);
  uint64_t n = 0;
  for (const std::string& w : words) {
    const auto it = table.words.find(w);
    if (it == table.words.end()) continue;
    for (size_t i = 0; i < v.size() && i < it->second.size(); ++i) v[i] += it->second[i];
    ++n;
  }
  if (n == 0) return std::nullopt;
  const float count = static_cast<float>(n);
  for (float& x : v) x /= count;
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  // The negated test also catches a NaN norm. A zero vector is divided by 1e-9 and stays zero
  // instead of becoming NaN.
  if (!(norm >= 1e-9f)) norm = 1e-9f;
  for (float& x : v) x /= norm;
  return v;
}

TextCode emb_sign_code(std::span<const float> v) {
  TextCode code{};
  for (uint64_t j = 0; j < 352; ++j) {
    float s = 0.0f;
    for (uint64_t i = 0; i < v.size(); ++i) {
      const uint64_t x = base::splitmix64((j * 0x10000010000001B3ull + i) ^ 0xA5A55A5AC3C33C3Cull);
      if (x & 1) s -= v[i];
      else s += v[i];
    }
    // A sum of exactly zero sets the bit, so an empty vector gets a code of all ones. Bit 10 lands
    // in byte 1, bit 2.
    if (s >= 0.0f) code[j / 8] = static_cast<uint8_t>(code[j / 8] | (1u << (j % 8)));
  }
  return code;
}

base::Result<std::pair<double, uint64_t>> emb_recall(std::span<const std::string_view> queries,
                                                     std::span<const std::string_view> corpus, uint64_t k) {
  const EmbTableRef table = emb_store_current();
  if (!table) return base::error("no embedding table loaded");
  struct Doc {
    uint64_t position;
    std::vector<float> v;
    TextCode code;
  };
  std::vector<Doc> docs;
  for (size_t p = 0; p < corpus.size(); ++p) {
    auto v = embed_code(*table, corpus[p]);
    if (!v) continue;
    const TextCode c = emb_sign_code(*v);
    docs.push_back({p, std::move(*v), c});
  }
  // With fewer than k embedded documents the loops to k below would run past both rankings.
  if (docs.size() < k || queries.empty()) return std::pair<double, uint64_t>{0.0, 0};
  double sum = 0.0;
  uint64_t counted = 0;
  std::vector<std::pair<float, uint64_t>> exact(docs.size());
  std::vector<std::pair<uint32_t, uint64_t>> coded(docs.size());
  for (const std::string_view text : queries) {
    auto q = embed_code(*table, text);
    if (!q) continue;
    const TextCode qc = emb_sign_code(*q);
    for (size_t c = 0; c < docs.size(); ++c) {
      float dot = -0.0f;
      const size_t n = std::min(q->size(), docs[c].v.size());
      for (size_t i = 0; i < n; ++i) dot += (*q)[i] * docs[c].v[i];
      exact[c] = {dot, docs[c].position};
      uint32_t bits = 0;
      for (size_t b = 0; b < 44; ++b) bits += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(qc[b] ^ docs[c].code[b])));
      coded[c] = {bits, docs[c].position};
    }
    if (exact.size() >= 2) {
      for (const auto& e : exact) {
        if (std::isnan(e.first)) unordered_scores();
      }
    }
    // Equal scores go to the lower corpus position, as the pair order does for the codes, so both
    // rankings are deterministic.
    std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::sort(coded.begin(), coded.end());
    std::unordered_set<uint64_t> top;
    for (uint64_t i = 0; i < k; ++i) top.insert(exact[i].second);
    uint64_t hits = 0;
    for (uint64_t i = 0; i < k; ++i) hits += top.count(coded[i].second);
    // With k = 10 and 7 shared positions a query adds 0.7; two queries at 0.7 and 0.9 give 80
    // percent.
    sum += static_cast<double>(hits) / static_cast<double>(k);
    ++counted;
  }
  if (counted == 0) return std::pair<double, uint64_t>{0.0, 0};
  return std::pair<double, uint64_t>{sum * 100.0 / static_cast<double>(counted), counted};
}

}  // namespace orvane_engine::vectors
