// The tokenizers the encode and decode targets run on, armed once per
// process: the two fetched fixtures (a byte-level tokenizer.json and a
// tiktoken vocabulary with specials that share prefixes) and the small
// byte-level and piece-mode seeds of the tokenizer_json target. A fixture that
// is missing or refused ends the run: the targets never pass without them.
//
// The round trip is checked against references of this folder: added tokens
// found by a plain leftmost-then-longest search, NFC by ICU.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "moe_compute/src/tokenizer/hf_bpe.hpp"

namespace fuzz {

struct ArmedTokenizer {
  std::string name;
  moe_compute::tokenizer::BuiltTokenizer built;
  std::vector<std::pair<std::string, uint32_t>> added;  // added tokens or specials: text, id

  const moe_compute::tokenizer::BpeTokenizer& tok() const { return *built.tokenizer; }
};

const std::vector<ArmedTokenizer>& armed_tokenizers();

// What hf_bpe_decode/2 answers for these ids.
std::string decode(const moe_compute::tokenizer::BpeTokenizer& t, std::span<const uint32_t> ids);

// Encodes a UTF-8 text with and without the template and checks: every id is
// one the tokenizer has, the template only wraps the ids, the added tokens
// found are those of the reference search, and the ids decode to the text
// (in byte-level mode to its NFC between the added tokens; in piece mode with
// U+2581 read as a space).
void check_round_trip(const ArmedTokenizer& a, std::string_view text);

// For tokenizers armed from fuzz input, where a file may give two tokens one
// id and so no round trip is owed: the texts worth encoding (fixed ones, each
// added token alone and all of them run together, and the input's own bytes
// made UTF-8), and the checks every tokenizer owes on each: two tokenizers
// armed from one file (with different table seeds) give the same ids, every id
// is one the tokenizer has, and the template only wraps the ids.
std::vector<std::string> probe_texts(const std::vector<std::string>& added, std::string_view input);
void check_encode_agrees(const moe_compute::tokenizer::BpeTokenizer& a, const moe_compute::tokenizer::BpeTokenizer& b, std::string_view text);

}  // namespace fuzz
