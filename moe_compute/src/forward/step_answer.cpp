/*
 * Prints step answers and exchange kinds for refusal texts, and gathers row numbers into the runs
 * a Need answer carries.
 */
#include "moe_compute/src/forward/step_answer.hpp"

#include <cstdio>

namespace moe_compute::forward {

bool kind_has_layer(ExchangeKind k) { return k != ExchangeKind::Embed && k != ExchangeKind::Head; }

std::string exchange_kind_text(ExchangeKind k, uint64_t layer) {
  // The order must follow the numbers of ExchangeKind; the mask keeps the index within the eight
  // names.
  static const char* const names[] = {"Embed", "Attn", "Route", "Latent", "Mlp", "MlaQ", "MlaO", "Head"};
  std::string s = names[static_cast<uint8_t>(k) & 7];
  if (kind_has_layer(k)) s += "(" + std::to_string(layer) + ")";
  return s;
}

namespace {
std::string float_text(float f) {
  char buf[48];
  // Nine significant digits are enough to read the same float back.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  std::string s = buf;
  // Whole numbers gain ".0", so 1 prints as "1.0". Searching for 'n' leaves "inf" and "nan" as
  // they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string step_answer_text(const StepAnswer& a) {
  if (a.tag == StepAnswer::Tag::Done) return "Done";
  std::string s;
  if (a.tag == StepAnswer::Tag::Need) {
    s = "Need([";
    for (size_t i = 0; i < a.need.size(); ++i) {
      if (i) s += ", ";
      s += "(\"" + a.need[i].name + "\", [";
      for (size_t j = 0; j < a.need[i].runs.size(); ++j) {
        if (j) s += ", ";
        s += "(" + std::to_string(a.need[i].runs[j].first) + ", " + std::to_string(a.need[i].runs[j].second) + ")";
      }
      s += "])";
    }
    return s + "])";
  }
  s = "Exchange(" + exchange_kind_text(a.kind, a.layer) + ", [";
  for (size_t i = 0; i < a.part.size(); ++i) {
    if (i) s += ", ";
    s += float_text(a.part[i]);
  }
  return s + "])";
}

// Rows must arrive ascending and without repeats. Pushing 4, 5, 6, 9 gives (4, 3), (9, 1); a
// second 6 after the first would open a new run.
void runs_push(std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t row) {
  if (!runs.empty() && runs.back().first + runs.back().second == row) {
    ++runs.back().second;
    return;
  }
  runs.emplace_back(row, 1);
}

}  // namespace moe_compute::forward
