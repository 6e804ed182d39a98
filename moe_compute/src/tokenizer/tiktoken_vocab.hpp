// A BPE tokenizer from a tiktoken vocabulary: one "base64 rank" line per
// token, the ranks dense from 0, with the caller's specials after them.
//
// The tokenizer is built completely or not at all; a refusal is a text that
// begins "tiktoken: ".
//
// Thread-safety: no shared state; any number of vocabularies are read at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "moe_compute/src/tokenizer/hf_bpe.hpp"
#include "moe_compute/src/json/json.hpp"

namespace moe_compute::tokenizer {

struct TiktokenSpecial {
  std::string name;
  uint32_t id;
};

// The body of hf_bpe_arm_tiktoken/3 once the split is known to be kimi.
json::Fallible<BuiltTokenizer> tiktoken_read(std::span<const uint8_t> text, const std::vector<TiktokenSpecial>& specials);

}  // namespace moe_compute::tokenizer
