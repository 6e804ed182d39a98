// Text vectors and text codes over the current embedding table: a text's
// vector is the mean of its known words' vectors scaled to unit length, its
// code the 352 sign bits of fixed pseudo-random ±1 projections of that
// vector. Also the recall of the codes against the vectors' own ranking.
//
// Thread-safety: pure functions over an immutable table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"

namespace orvane_engine::vectors {

using TextCode = std::array<uint8_t, 44>;

// The words of a text: maximal runs of ASCII letters and digits, lower-cased.
std::vector<std::string_view> text_words(std::string_view text, std::vector<std::string>& lowered);

// The unit mean vector of the text's known words, or none.
std::optional<std::vector<float>> embed_code(const EmbTable& table, std::string_view text);

// Bit j is set when the signed sum of the components, each sign drawn from
// the splitmix64 output of (j, component), is not below zero.
TextCode emb_sign_code(std::span<const float> v);

// Mean recall in percent of the code top-k against the dot-product top-k,
// and the queries counted; "no embedding table loaded" without a table.
// Scores that cannot be ordered (a NaN) throw.
base::Result<std::pair<double, uint64_t>> emb_recall(std::span<const std::string_view> queries,
                                                     std::span<const std::string_view> corpus, uint64_t k);

}  // namespace orvane_engine::vectors
