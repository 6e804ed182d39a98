// What a step of a forward session answers: done, the weight rows it still
// needs, or this rank's part of an exchange between tensor-parallel ranks;
// and the text forms of those answers that refusal texts embed.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace moe_compute::forward {

// The codes are the variant numbers the exchange vocabulary uses.
enum class ExchangeKind : uint8_t { Embed = 0, Attn = 1, Route = 2, Latent = 3, Mlp = 4, MlaQ = 5, MlaO = 6, Head = 7 };

// Whether the kind carries a layer (every kind but Embed and Head).
bool kind_has_layer(ExchangeKind k);
// "Embed", "Attn(3)", ..., "Head".
std::string exchange_kind_text(ExchangeKind k, uint64_t layer);

// A tensor and the runs of its rows, (first row, row count), ascending and
// maximal.
struct NeedEntry {
  std::string name;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
};

struct StepAnswer {
  enum class Tag : uint8_t { Exchange, Done, Need };
  Tag tag = Tag::Done;
  ExchangeKind kind = ExchangeKind::Embed;
  uint64_t layer = 0;
  std::vector<float> part;
  std::vector<NeedEntry> need;

  static StepAnswer done() { return {}; }
  static StepAnswer needs(std::vector<NeedEntry> n) {
    StepAnswer a;
    a.tag = Tag::Need;
    a.need = std::move(n);
    return a;
  }
  static StepAnswer exchange(ExchangeKind k, uint64_t layer, std::vector<float> part) {
    StepAnswer a;
    a.tag = Tag::Exchange;
    a.kind = k;
    a.layer = layer;
    a.part = std::move(part);
    return a;
  }
  bool is_done() const { return tag == Tag::Done; }
};

// "Done", "Need([(\"name\", [(4, 3)])])" or "Exchange(Attn(3), [1.0, 2.0])".
std::string step_answer_text(const StepAnswer& a);

// Appends row to the runs, extending the last run when it directly follows.
void runs_push(std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t row);

}  // namespace moe_compute::forward
