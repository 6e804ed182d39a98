/*
 * Maps weight names to cell item numbers and back for the fixed layer layout. The numbering runs
 * through the layers in table order, skips attn_v in full-attention layers, and ends with the
 * embedding and output norm. named_items builds its list in that same order, so a name's index
 * there equals what item_of_name computes; change the two together.
 */
#include "moe_compute/src/gemma/gemma_geometry.hpp"

#include <algorithm>

namespace moe_compute::gemma {

LayerShape layer_shape(uint64_t layer) {
  if (full_attention(layer)) return {kFullKv, kFullHd, 1000000.0f};
  return {kSlidingKv, kSlidingHd, 10000.0f};
}

std::string layer_name(uint64_t layer, std::string_view table_name) {
  return "blk." + std::to_string(layer) + "." + std::string(table_name);
}

std::optional<uint64_t> item_of_name(std::string_view name) {
  if (name == "output_norm.weight") return kOutputNormItem;
  if (name == "token_embd.weight") return kEmbedItem;
  if (name.size() < 4 || name.substr(0, 4) != "blk.") return std::nullopt;
  const std::string_view rest = name.substr(4);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = rest.substr(0, dot);
  // Canonical decimal only: no sign, no leading zero, at most two digits here.
  if (digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // A lone "0" passes, while "05" is refused, so each layer has a single spelling.
  if (digits.size() == 2 && digits[0] == '0') return std::nullopt;
  uint64_t layer = 0;
  for (char c : digits) layer = layer * 10 + static_cast<uint64_t>(c - '0');
  if (layer >= kLayers) return std::nullopt;
  const std::string_view table = rest.substr(dot + 1);
  const auto at = std::find(kLayerTable.begin(), kLayerTable.end(), table);
  if (at == kLayerTable.end()) return std::nullopt;
  const uint64_t slot = static_cast<uint64_t>(at - kLayerTable.begin());
  if (full_attention(layer) && slot == kSlotV) return std::nullopt;
  // Each earlier full-attention layer owns 19 items instead of 20, hence the layer / 6. Layer 6,
  // slot 0 gives 120 - 1 = 119; layer 5, slot 4 gives 104, less one below for its own gap, so 103.
  uint64_t item = layer * 20 + slot - layer / 6;
  if (full_attention(layer) && slot > kSlotV) --item;
  return item;
}

const std::vector<std::string>& named_items() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> v;
    v.reserve(kNamedItems);
    for (uint64_t l = 0; l < kLayers; ++l) {
      for (uint64_t s = 0; s < kLayerTable.size(); ++s) {
        if (full_attention(l) && s == kSlotV) continue;
        v.push_back(layer_name(l, kLayerTable[s]));
      }
    }
    v.emplace_back("token_embd.weight");
    v.emplace_back("output_norm.weight");
    return v;
  }();
  return list;
}

std::vector<uint64_t> layer_items(uint64_t layer) {
  std::vector<uint64_t> out;
  // The closing dot keeps layer 1 from also matching the names of layer 10.
  const std::string prefix = "blk." + std::to_string(layer) + ".";
  for (const std::string& n : named_items()) {
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(*item_of_name(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace moe_compute::gemma
