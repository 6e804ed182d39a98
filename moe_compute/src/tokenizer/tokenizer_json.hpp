// A BPE tokenizer from a tokenizer.json text: a piece-mode model (byte
// fallback, U+2581 for the space) or a byte-level one (NFC and one of the
// known split patterns), with its added tokens and template.
//
// The tokenizer is built completely or not at all; a refusal is a text that
// begins "tokenizer.json: " (the JSON reader's own texts pass through
// unchanged).
//
// Thread-safety: no shared state; any number of texts are read at once.
#pragma once

#include <cstdint>
#include <span>

#include "moe_compute/src/tokenizer/hf_bpe.hpp"
#include "moe_compute/src/json/json.hpp"

namespace moe_compute::tokenizer {

// The body of hf_bpe_arm/1.
json::Fallible<BuiltTokenizer> tokenizer_from_json(std::span<const uint8_t> text);

}  // namespace moe_compute::tokenizer
