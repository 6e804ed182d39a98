// tokenizer.json acceptance on arbitrary bytes. The file is armed twice (each
// tokenizer seeds its tables afresh): both answers are the same refusal or
// both arm, and then they encode every probe text alike, to ids they have,
// with the template only around them.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_tokenizers.hpp"
#include "moe_compute/src/json.hpp"
#include "moe_compute/src/tokenizer_json.hpp"

namespace mc = moe_compute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  mc::Fallible<mc::BuiltTokenizer> a = mc::tokenizer_from_json(text);
  mc::Fallible<mc::BuiltTokenizer> b = mc::tokenizer_from_json(text);
  FUZZ_CHECK(a.ok() == b.ok(), "armed once and refused once");
  if (!a.ok()) {
    FUZZ_CHECK(!a.error().empty(), "an empty refusal");
    FUZZ_CHECK(a.error() == b.error(), "two refusals: " + a.error() + " / " + b.error());
    return 0;
  }
  const mc::BpeTokenizer& ta = *a.value().tokenizer;
  const mc::BpeTokenizer& tb = *b.value().tokenizer;
  FUZZ_CHECK(ta.id_count() <= size, "an id table larger than the file");
  FUZZ_CHECK(a.value().bytes == b.value().bytes, "the reported memory depends on the table seed");

  // The added tokens, as the document lists them.
  std::vector<std::string> added;
  // The reader of tokenizer.json stops after the top-level object; so does this.
  mc::JsonCursor cur(text);
  mc::Fallible<mc::JsonValue> doc = mc::json_parse_value(cur);
  FUZZ_CHECK(doc.ok(), "armed from a document the JSON reader refuses: " + doc.error());
  for (const mc::JsonValue& t : mc::json_get(doc.value(), "added_tokens").arr) {
    if (added.size() < 64) added.push_back(mc::json_get(t, "content").str);
  }
  for (const std::string& probe : fuzz::probe_texts(added, fuzz::as_text(text))) fuzz::check_encode_agrees(ta, tb, probe);
  return 0;
}
