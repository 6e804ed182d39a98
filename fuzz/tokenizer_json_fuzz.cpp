// tokenizer.json acceptance on arbitrary bytes. The file is armed twice (each
// tokenizer seeds its tables afresh): both answers are the same refusal or
// both arm, and then they encode every probe text alike, to ids they have,
// with the template only around them. A byte-level file whose vocabulary
// gives every id one token (and leaves the added tokens ids of their own) owes
// the round trip too, on the probes in which no added token occurs: the ids
// decode to the probe's NFC.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_tokenizers.hpp"
#include "moe_compute/src/json/json.hpp"
#include "moe_compute/src/tokenizer/tokenizer_json.hpp"

namespace mc = moe_compute;

namespace {

// Whether the vocabulary (a token given twice keeps its later id) gives no
// two tokens one id and no added token an id of the vocabulary.
bool ids_apart(const mc::json::JsonValue& doc) {
  std::map<std::string, double> vocab;
  for (const mc::json::JsonEntry& e : mc::json::json_get(mc::json::json_get(doc, "model"), "vocab").obj) vocab[e.key] = e.value.num;
  std::set<double> ids;
  for (const auto& [token, id] : vocab) {
    if (!ids.insert(id).second) return false;
  }
  for (const mc::json::JsonValue& t : mc::json::json_get(doc, "added_tokens").arr) {
    if (ids.count(mc::json::json_get(t, "id").num) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  mc::json::Fallible<mc::tokenizer::BuiltTokenizer> a = mc::tokenizer::tokenizer_from_json(text);
  mc::json::Fallible<mc::tokenizer::BuiltTokenizer> b = mc::tokenizer::tokenizer_from_json(text);
  FUZZ_CHECK(a.ok() == b.ok(), "armed once and refused once");
  if (!a.ok()) {
    FUZZ_CHECK(!a.error().empty(), "an empty refusal");
    FUZZ_CHECK(a.error() == b.error(), "two refusals: " + a.error() + " / " + b.error());
    return 0;
  }
  const mc::tokenizer::BpeTokenizer& ta = *a.value().tokenizer;
  const mc::tokenizer::BpeTokenizer& tb = *b.value().tokenizer;
  FUZZ_CHECK(ta.id_count() <= size, "an id table larger than the file");
  FUZZ_CHECK(a.value().bytes == b.value().bytes, "the reported memory depends on the table seed");

  // The document as the reader of tokenizer.json sees it: it stops after the
  // top-level object.
  mc::json::JsonCursor cur(text);
  mc::json::Fallible<mc::json::JsonValue> doc = mc::json::json_parse_value(cur);
  FUZZ_CHECK(doc.ok(), "armed from a document the JSON reader refuses: " + doc.error());
  fuzz::ArmedTokenizer armed{"fuzzed tokenizer.json", std::move(a.value()), {}};
  std::vector<std::string> added;
  for (const mc::json::JsonValue& t : mc::json::json_get(doc.value(), "added_tokens").arr) {
    const std::string& content = mc::json::json_get(t, "content").str;
    armed.added.emplace_back(content, static_cast<uint32_t>(mc::json::json_get(t, "id").num));
    if (added.size() < 64) added.push_back(content);
  }
  const bool round_trip = armed.tok().mode == mc::tokenizer::TokMode::ByteLevelNfc && ids_apart(doc.value());
  for (const std::string& probe : fuzz::probe_texts(added, fuzz::as_text(text))) {
    fuzz::check_encode_agrees(armed.tok(), tb, probe);
    bool plain = round_trip;
    for (const auto& [content, id] : armed.added) plain = plain && (content.empty() || probe.find(content) == std::string::npos);
    if (plain) fuzz::check_round_trip(armed, probe);
  }
  return 0;
}
