/*
 * Builds a tokenizer in two stages: one pass over the text collects its parts in a JsonDoc, then
 * tokenizer_from_json checks those parts and fills the lookup tables. The normalizer picks one of
 * two accepted shapes, byte-level or piece, and a section that differs from that shape is refused
 * rather than approximated. The checks run before any table is filled, and the tables follow in
 * dependency order: the vocabulary first, then the id table sized from it, then the merges and
 * byte ids that are looked up in it. Errors travel as returned values, and no state outlives a
 * call.
 */
#include "moe_compute/src/tokenizer/tokenizer_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace moe_compute::tokenizer {

namespace {

// has_id, not the value of id, tells whether the entry named an id, because the largest 32-bit
// number is also accepted by read_token_id.
struct AddedToken {
  std::string content;
  uint32_t id;
  bool has_id;
};

struct VocabEntry {
  std::string token;
  uint32_t id;
};

// What one pass over tokenizer.json keeps.
struct JsonDoc {
  json::JsonValue normalizer, pre_tokenizer, post_processor, decoder;
  // Starts as an empty object rather than a default value, because read_model appends to its obj
  // directly and the model checks look keys up in it even when the text has no "model".
  json::JsonValue model_rest = [] {
    json::JsonValue v;
    v.kind = json::JsonKind::Obj;
    return v;
  }();
  std::vector<VocabEntry> vocab;  // document order
  // The position in this list is the merge's rank, so entries must be appended in file order and
  // none may be left out while reading.
  std::vector<std::pair<std::string, std::string>> merges;
  std::vector<AddedToken> added;
  // Content of the first added token that asks for unsupported matching. It is only recorded here;
  // tokenizer_from_json refuses it after the whole text has been read, so a syntax error further
  // on is reported instead.
  std::optional<std::string> unsupported_added;
};

// Goes through double, which holds every 32-bit integer exactly, so the range and whole-number
// tests lose nothing: 3.0 is accepted as 3, while 1.5, -1 and 4294967296 are refused.
json::Fallible<uint32_t> read_token_id(json::JsonCursor& cur) {
  json::Fallible<double> n = json::json_parse_number(cur);
  if (!n.ok()) return json::err(n.take_error());
  const double v = n.value();
  // The range test is written as a negation so that a NaN, which fails both comparisons, is
  // refused too. It also has to precede the cast below, which is undefined for a double outside
  // the range of uint32_t.
  if (!(v >= 0.0 && v <= 4294967295.0) || std::floor(v) != v) {
    return json::err("json: " + json::plain_decimal_text(v) + " is not a token id");
  }
  return static_cast<uint32_t>(v);
}

json::Status skip_value(json::JsonCursor& cur) { return json::json_skip_value(cur); }

// The sections kept as value trees (the normalizer, the pre-tokenizer, the
// rest of the model, ...) are a few KiB in every tokenizer.json the reader
// accepts; a tree costs tens of bytes per byte of text, so a longer section
// is refused before it is built. The vocabulary and the merges are read in
// place, whatever their size.
constexpr size_t kKeptSectionBytes = size_t{1} << 20;

json::Fallible<json::JsonValue> kept_value(json::JsonCursor& cur, std::string_view section) {
  return json::json_parse_value_within(cur, kKeptSectionBytes, "tokenizer.json: " + std::string(section));
}

// Appends exactly one pair on success and none on failure, which keeps list positions equal to
// ranks. Two spellings are accepted, "a b" and ["a", "b"].
json::Status read_merge(json::JsonCursor& cur, JsonDoc& doc) {
  cur.skip_ws();
  if (!cur.at_end() && cur.peek() == '"') {
    json::Fallible<std::string> s = json::json_parse_string(cur);
    if (!s.ok()) return json::err(s.take_error());
    // Only the first space separates: "a b c" becomes "a" and "b c".
    const size_t sp = s.value().find(' ');
    if (sp == std::string::npos) return json::err("merge string without a space");
    doc.merges.emplace_back(s.value().substr(0, sp), s.value().substr(sp + 1));
    return json::ok_status();
  }
  // The usual form, a pair of strings, is read without a value tree; any other
  // element is read again from its start by the general path, which gives
  // its answer.
  const json::JsonCursor start = cur;
  if (!cur.at_end() && cur.peek() == '[') {
    ++cur.pos;
    json::Fallible<std::string> left = json::json_parse_string(cur);
    cur.skip_ws();
    // A mismatch in this fast path is not an error yet. It falls through to the rewind below, so
    // the error text comes from the general parser.
    if (left.ok() && !cur.at_end() && cur.peek() == ',') {
      ++cur.pos;
      json::Fallible<std::string> right = json::json_parse_string(cur);
      cur.skip_ws();
      if (right.ok() && !cur.at_end() && cur.peek() == ']') {
        ++cur.pos;
        // The pair is stored only once the closing bracket has been seen, so falling back to the
        // general path can't add the same merge twice.
        doc.merges.emplace_back(std::move(left.value()), std::move(right.value()));
        return json::ok_status();
      }
    }
  }
  cur = start;
  json::Fallible<json::JsonValue> v = kept_value(cur, "a merges entry");
  if (!v.ok()) return json::err(v.take_error());
  const json::JsonValue& a = v.value();
  if (!a.is(json::JsonKind::Arr) || a.arr.size() != 2 || !a.arr[0].is(json::JsonKind::Str) || !a.arr[1].is(json::JsonKind::Str)) {
    return json::err("merge entry is not a pair");
  }
  doc.merges.emplace_back(std::move(v.value().arr[0].str), std::move(v.value().arr[1].str));
  return json::ok_status();
}

// Streams the two large members straight into doc and keeps the others as trees in model_rest,
// where check_byte_level or check_piece later inspects them.
json::Status read_model(json::JsonCursor& cur, JsonDoc& doc) {
  return json::json_object_visit(cur, [&doc](std::string&& key, json::JsonCursor& c) -> json::Status {
    if (key == "vocab") {
      return json::json_object_visit(c, [&doc](std::string&& token, json::JsonCursor& e) -> json::Status {
        json::Fallible<uint32_t> id = read_token_id(e);
        if (!id.ok()) return json::err(id.take_error());
        doc.vocab.push_back(VocabEntry{std::move(token), id.value()});
        return json::ok_status();
      });
    }
    if (key == "merges") {
      return json::json_array_visit(c, [&doc](json::JsonCursor& e) -> json::Status { return read_merge(e, doc); });
    }
    json::Fallible<json::JsonValue> v = kept_value(c, "model." + key);
    if (!v.ok()) return json::err(v.take_error());
    doc.model_rest.obj.push_back(json::JsonEntry{std::move(key), std::move(v.value())});
    return json::ok_status();
  });
}

json::Status read_added_tokens(json::JsonCursor& cur, JsonDoc& doc) {
  return json::json_array_visit(cur, [&doc](json::JsonCursor& c) -> json::Status {
    AddedToken tok{{}, kNoTokenId, false};
    // Collected per token and acted on after the object ends, because the keys may come in any
    // order and "content", needed for the message, may follow the flag.
    bool unsupported = false;
    json::Status s = json::json_object_visit(c, [&](std::string&& key, json::JsonCursor& e) -> json::Status {
      if (key == "id") {
        json::Fallible<uint32_t> id = read_token_id(e);
        if (!id.ok()) return json::err(id.take_error());
        tok.id = id.value(), tok.has_id = true;
        return json::ok_status();
      }
      if (key == "content") {
        json::Fallible<std::string> text = json::json_parse_string(e);
        if (!text.ok()) return json::err(text.take_error());
        tok.content = std::move(text.value());
        return json::ok_status();
      }
      json::Fallible<json::JsonValue> v = kept_value(e, "added_tokens." + key);
      if (!v.ok()) return json::err(v.take_error());
      // Anything but a literal false counts as unsupported, null included; an absent key is fine.
      // Values of other keys are parsed within the size limit and then dropped.
      if ((key == "single_word" || key == "lstrip" || key == "rstrip" || key == "normalized") && !v.value().is_false()) {
        unsupported = true;
      }
      return json::ok_status();
    });
    if (!s.ok()) return s;
    // tok.content must be copied before the move on the next line empties it. Later offenders
    // don't replace the first.
    if (unsupported && !doc.unsupported_added) doc.unsupported_added = tok.content;
    doc.added.push_back(std::move(tok));
    return json::ok_status();
  });
}

json::Fallible<JsonDoc> read_document(std::span<const uint8_t> text) {
  JsonDoc doc;
  json::JsonCursor cur(text);
  json::Status s = json::json_object_visit(cur, [&doc](std::string&& key, json::JsonCursor& c) -> json::Status {
    if (key == "model") return read_model(c, doc);
    if (key == "added_tokens") return read_added_tokens(c, doc);
    // A section missing from the text leaves its default value in doc, and the checks decide
    // whether that is acceptable.
    json::JsonValue* keep = key == "normalizer"       ? &doc.normalizer
                      : key == "pre_tokenizer"  ? &doc.pre_tokenizer
                      : key == "post_processor" ? &doc.post_processor
                      : key == "decoder"        ? &doc.decoder
                                                : nullptr;
    // Unknown top-level sections are passed over without building a tree, so the limit on kept
    // sections does not apply to them.
    if (keep == nullptr) return skip_value(c);
    json::Fallible<json::JsonValue> v = kept_value(c, key);
    if (!v.ok()) return json::err(v.take_error());
    *keep = std::move(v.value());
    return json::ok_status();
  });
  if (!s.ok()) return json::err(s.take_error());
  return doc;
}

const json::JsonValue& at(const json::JsonValue& v, std::string_view k1) { return json::json_get(v, k1); }
const json::JsonValue& at(const json::JsonValue& v, std::string_view k1, std::string_view k2) {
  return json::json_get(json::json_get(v, k1), k2);
}

bool null_or_false(const json::JsonValue& v) { return v.is(json::JsonKind::Null) || v.is_false(); }
bool null_or_empty(const json::JsonValue& v) { return v.is(json::JsonKind::Null) || v.is_str(""); }

std::string debug(const json::JsonValue& v) { return json::json_debug_text(v); }

// The byte-level checks; the split kind is the answer.
json::Fallible<SplitKind> check_byte_level(const JsonDoc& doc) {
  // The caller has already matched the type "NFC", so a size of one means the object carries no
  // further setting.
  if (doc.normalizer.obj.size() != 1) {
    return json::err("tokenizer.json: unsupported normalizer " + debug(doc.normalizer) +
               " (supported with NFC: {\"type\":\"NFC\"} alone)");
  }
  const json::JsonValue& pre = doc.pre_tokenizer;
  const json::JsonValue& steps = at(pre, "pretokenizers");
  // The order of the two steps matters: Split has to be first and ByteLevel second, since they are
  // matched by position below. The size test guards that indexing.
  if (!pre.is(json::JsonKind::Obj) || pre.obj.empty() || !steps.is(json::JsonKind::Arr) || steps.arr.size() != 2 ||
      !at(pre, "type").is_str("Sequence")) {
    return json::err("tokenizer.json: unsupported byte-level pre_tokenizer " + debug(pre) +
               " (supported: Sequence[Split, ByteLevel])");
  }
  const json::JsonValue& split = steps.arr[0];
  if (!at(split, "type").is_str("Split") || !at(split, "behavior").is_str("Isolated") ||
      !at(split, "invert").is_false()) {
    return json::err("tokenizer.json: unsupported Split " + debug(split) + " (supported: a Regex, Isolated, invert false)");
  }
  const json::JsonValue& regex = at(split, "pattern", "Regex");
  std::optional<SplitKind> kind;
  if (regex.is(json::JsonKind::Str)) kind = split_kind_of_regex(regex.str);
  // kind is empty both for a pattern that is not a string and for a string that is not recognised;
  // shown stays empty in the first case so that the message can tell them apart.
  if (!kind) {
    std::optional<std::string> shown;
    if (regex.is(json::JsonKind::Str)) shown = regex.str;
    return json::err("tokenizer.json: unsupported Split regex " + json::optional_quoted_text(shown) +
               " (supported: the Qwen2 / Qwen3 pattern or the Qwen3.5 pattern only)");
  }
  const json::JsonValue& bl = steps.arr[1];
  if (!at(bl, "type").is_str("ByteLevel") || !at(bl, "add_prefix_space").is_false() || !at(bl, "use_regex").is_false()) {
    return json::err("tokenizer.json: unsupported ByteLevel pre_tokenizer " + debug(bl) +
               " (supported: add_prefix_space false, use_regex false)");
  }
  if (!at(doc.decoder, "type").is_str("ByteLevel")) {
    return json::err("tokenizer.json: unsupported decoder " + debug(doc.decoder) + " (supported with NFC: ByteLevel)");
  }
  const json::JsonValue& m = doc.model_rest;
  // The prefix and suffix settings may be null or "" here, whereas check_piece accepts only null
  // for them.
  if (!at(m, "type").is_str("BPE") || !null_or_false(at(m, "byte_fallback")) || !at(m, "dropout").is(json::JsonKind::Null) ||
      !null_or_empty(at(m, "continuing_subword_prefix")) || !null_or_empty(at(m, "end_of_word_suffix")) ||
      !null_or_false(at(m, "ignore_merges"))) {
    return json::err(
        "tokenizer.json: unsupported byte-level model (supported: BPE, no byte_fallback, no dropout, no prefix/suffix, "
        "ignore_merges false)");
  }
  return *kind;
}

// Answers only acceptance or a refusal. The caller then records just TokMode::Piece, so a variant
// let through here would be handled exactly like the standard form; widening a check means
// carrying the difference into the tokenizer as well.
json::Status check_piece(const JsonDoc& doc) {
  const json::JsonValue& norm = doc.normalizer;
  if (!norm.is(json::JsonKind::Obj) || !at(norm, "type").is_str("Replace") || !at(norm, "pattern", "String").is_str(" ") ||
      !at(norm, "content").is_str(kSpaceMark)) {
    return json::err("tokenizer.json: unsupported normalizer " + debug(norm) + " (supported: Replace \" \" -> \"\xe2\x96\x81\")");
  }
  const json::JsonValue& pre = doc.pre_tokenizer;
  // Both accepted forms lead to the same tokenizer, as which of them was present is not recorded.
  const bool pre_ok = pre.is(json::JsonKind::Null) ||
                      (pre.is(json::JsonKind::Obj) && at(pre, "type").is_str("Split") &&
                       at(pre, "pattern", "String").is_str(" ") && at(pre, "behavior").is_str("MergedWithPrevious") &&
                       at(pre, "invert").is_false());
  if (!pre_ok) {
    return json::err("tokenizer.json: unsupported pre_tokenizer " + debug(pre) +
               " (supported: none, or Split \" \" MergedWithPrevious)");
  }
  const json::JsonValue& dec = doc.decoder;
  const json::JsonValue& steps = at(dec, "decoders");
  // The steps are matched by position, and the size test must stay ahead of the indexing, which
  // relies on && stopping at the first false.
  const bool dec_ok = at(dec, "type").is_str("Sequence") && steps.is(json::JsonKind::Arr) && steps.arr.size() == 3 &&
                      at(steps.arr[0], "type").is_str("Replace") &&
                      at(steps.arr[0], "pattern", "String").is_str(kSpaceMark) &&
                      at(steps.arr[0], "content").is_str(" ") && at(steps.arr[1], "type").is_str("ByteFallback") &&
                      at(steps.arr[2], "type").is_str("Fuse");
  if (!dec_ok) {
    return json::err("tokenizer.json: unsupported decoder " + debug(dec) +
               " (supported: Sequence[Replace \"\xe2\x96\x81\" -> \" \", ByteFallback, Fuse])");
  }
  const json::JsonValue& m = doc.model_rest;
  // Unlike the byte-level model, this one must set byte_fallback to true; the 256 fallback tokens
  // it implies are looked up at the end of tokenizer_from_json.
  if (!at(m, "type").is_str("BPE") || !at(m, "byte_fallback").is_true() || !at(m, "dropout").is(json::JsonKind::Null) ||
      !at(m, "continuing_subword_prefix").is(json::JsonKind::Null) || !at(m, "end_of_word_suffix").is(json::JsonKind::Null) ||
      !null_or_false(at(m, "ignore_merges"))) {
    return json::err(
        "tokenizer.json: unsupported model (supported: BPE, byte_fallback, no dropout, no prefix/suffix, ignore_merges "
        "false)");
  }
  return json::ok_status();
}

// Ids placed before and after the encoded text, in template order.
struct Template {
  std::vector<uint32_t> prefix, suffix;
};

// Converts without refusing: NaN, zero and negatives give 0, 7.9 gives 7, and values from
// 4294967295 up give kNoTokenId. Both bounds are tested before the cast, which would be undefined
// outside them. Whether the id exists is checked later, once the id table's size is known.
uint32_t clamp_id(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return kNoTokenId;
  return static_cast<uint32_t>(v);
}

// Walks "single" once, with $A as the divider: specials before it go to the prefix, those after it
// to the suffix. With items <s>, $A, </s> whose ids are 1 and 2, the result is prefix {1} and
// suffix {2}.
json::Fallible<Template> read_template_processing(const json::JsonValue& pp) {
  Template out;
  const json::JsonValue& single = at(pp, "single");
  const json::JsonValue& specials = at(pp, "special_tokens");
  bool seen_text = false;
  for (const json::JsonValue& item : single.arr) {
    const json::JsonValue& seq = at(item, "Sequence");
    const json::JsonValue& special = at(item, "SpecialToken");
    if (item.is(json::JsonKind::Obj) && seq.is(json::JsonKind::Obj) && at(seq, "id").is_str("A")) {
      if (seen_text) return json::err("tokenizer.json: template names $A twice");
      seen_text = true;
      continue;
    }
    if (item.is(json::JsonKind::Obj) && special.is(json::JsonKind::Obj) && at(special, "id").is(json::JsonKind::Str)) {
      const std::string& name = at(special, "id").str;
      // The item gives only a name; its ids come from the "special_tokens" entry of that name. An
      // entry may list several ids, and they are added in their order.
      const json::JsonValue& entry = json::json_get(specials, name);
      const json::JsonValue& ids = at(entry, "ids");
      if (!entry.is(json::JsonKind::Obj) || !ids.is(json::JsonKind::Arr)) {
        return json::err("tokenizer.json: template special " + name + " has no ids");
      }
      for (const json::JsonValue& id : ids.arr) {
        if (!id.is(json::JsonKind::Num)) return json::err("tokenizer.json: template special " + name + ": a non-numeric id");
        (seen_text ? out.suffix : out.prefix).push_back(clamp_id(id.num));
      }
      continue;
    }
    return json::err("tokenizer.json: unsupported template item " + debug(item));
  }
  // A template with no items ends here too, since $A is mandatory.
  if (!seen_text) return json::err("tokenizer.json: template has no $A");
  return out;
}

// Reduces the accepted post-processors to one Template. Null and ByteLevel add no ids, so they
// give an empty one; a Sequence may hold ByteLevel steps and at most one TemplateProcessing, whose
// result is used.
json::Fallible<Template> read_template(const json::JsonValue& pp) {
  if (pp.is(json::JsonKind::Null)) return Template{};
  const json::JsonValue& type = at(pp, "type");
  if (pp.is(json::JsonKind::Obj) && type.is_str("ByteLevel")) return Template{};
  if (pp.is(json::JsonKind::Obj) && type.is_str("Sequence")) {
    const json::JsonValue& steps = at(pp, "processors");
    if (!steps.is(json::JsonKind::Arr)) return json::err("tokenizer.json: post_processor Sequence without processors " + debug(pp));
    // Points into pp, which outlives this call, so the step is not copied. Null after the loop
    // means that no step adds ids.
    const json::JsonValue* processing = nullptr;
    for (const json::JsonValue& step : steps.arr) {
      const json::JsonValue& st = at(step, "type");
      const bool is_tp = st.is_str("TemplateProcessing");
      if (!step.is(json::JsonKind::Obj) || !(st.is_str("ByteLevel") || is_tp) || (is_tp && processing != nullptr)) {
        return json::err("tokenizer.json: unsupported post_processor step " + debug(step) +
                   " (supported: ByteLevel, one TemplateProcessing)");
      }
      if (is_tp) processing = &step;
    }
    return processing != nullptr ? read_template_processing(*processing) : json::Fallible<Template>(Template{});
  }
  if (pp.is(json::JsonKind::Obj) && at(pp, "single").is(json::JsonKind::Arr) && type.is_str("TemplateProcessing")) {
    return read_template_processing(pp);
  }
  // A non-empty object is reported by its type alone; other values are shown whole.
  if (pp.is(json::JsonKind::Obj) && !pp.obj.empty()) return json::err("tokenizer.json: unsupported post_processor type " + debug(type));
  return json::err("tokenizer.json: unsupported post_processor " + debug(pp) + " (supported: TemplateProcessing)");
}

// "<0x0A>" for byte 10.
std::string fallback_token(uint8_t b) {
  // Six characters and the terminating zero need seven bytes, so eight are enough for any byte
  // value.
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// The alphabet character of b between single quotes, escaped like a char.
std::string quoted_char(uint8_t b) {
  const std::string c = alphabet_char(b);
  if (c == "'" || c == "\\") return "'\\" + c + "'";
  return "'" + c + "'";
}

}  // namespace

// Follows a fixed order of refusals: the text itself, added-token flags, the section shapes, the
// template, then the tables. When a text has several problems, the first in this order is the one
// reported.
json::Fallible<BuiltTokenizer> tokenizer_from_json(std::span<const uint8_t> text) {
  json::Fallible<JsonDoc> read = read_document(text);
  if (!read.ok()) return json::err(read.take_error());
  JsonDoc& doc = read.value();
  auto t = new_tokenizer();

  if (doc.unsupported_added) {
    return json::err("tokenizer.json: added token " + *doc.unsupported_added +
               " needs single_word / lstrip / rstrip / normalized, unsupported");
  }
  // Only an object of type "NFC" selects the byte-level mode. Everything else, a missing
  // normalizer included, goes to check_piece and is refused there unless it has the piece form.
  if (doc.normalizer.is(json::JsonKind::Obj) && at(doc.normalizer, "type").is_str("NFC")) {
    json::Fallible<SplitKind> kind = check_byte_level(doc);
    if (!kind.ok()) return json::err(kind.take_error());
    t->mode = TokMode::ByteLevelNfc;
    t->split = kind.value();
  } else {
    if (json::Status s = check_piece(doc); !s.ok()) return json::err(s.take_error());
    t->mode = TokMode::Piece;
  }
  json::Fallible<Template> tmpl = read_template(doc.post_processor);
  if (!tmpl.ok()) return json::err(tmpl.take_error());
  if (doc.vocab.empty()) return json::err("tokenizer.json: empty model.vocab");

  // A token given twice keeps its later id.
  t->vocab.reserve(doc.vocab.size());
  {
    constexpr size_t kAhead = 8;  // slots fetched ahead of their entry
    const size_t count = doc.vocab.size();
    std::vector<uint64_t> hashes(count);
    for (size_t i = 0; i < count; ++i) hashes[i] = t->vocab.hash(doc.vocab[i].token);
    for (size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) t->vocab.prefetch(hashes[i + kAhead]);
      t->vocab.put(doc.vocab[i].token, hashes[i], doc.vocab[i].id, true);
    }
  }

  // The id table has one entry per id up to the largest one named. A
  // vocabulary entry takes at least five bytes of the text, so an id at or
  // beyond the text's length names a table that is mostly holes: it is
  // refused before anything is sized by it.
  uint64_t n = 0;
  // Counted in 64 bits so that id 4294967295 gives 4294967296 instead of wrapping to 0. It reads
  // the finished table, not doc.vocab, so an id replaced by a later duplicate doesn't enlarge n.
  for (uint32_t e = 0; e < t->vocab.size(); ++e) n = std::max<uint64_t>(n, uint64_t{t->vocab.id(e)} + 1);
  for (const AddedToken& a : doc.added) {
    if (!a.has_id) return json::err("tokenizer.json: added token " + a.content + " has no id");
    n = std::max<uint64_t>(n, uint64_t{a.id} + 1);
  }
  // n is the largest id plus one: for a text of 1000 bytes, id 999 passes and id 1000 is refused.
  if (n > text.size()) {
    return json::err("tokenizer.json: token id " + std::to_string(n - 1) + " is beyond what a text of " +
               std::to_string(text.size()) + " bytes can hold");
  }
  t->id_bytes.assign(n, std::string());
  // Two tokens that share an id: the one that comes first in the file keeps
  // the id's text. Only entries whose token still maps to their id count.
  for (VocabEntry& e : doc.vocab) {
    // The first test also protects the index in the second. For {"a": 5000, "a": 7} the table
    // holds 7, so the first entry is skipped before id_bytes[5000], which may lie beyond n, is
    // touched. The dereference is valid because every token of doc.vocab was put in the table
    // above.
    if (*t->vocab.find(e.token) != e.id || !t->id_bytes[e.id].empty()) continue;
    t->id_bytes[e.id] = e.token;
  }
  t->verbatim.assign(n, false);
  for (const AddedToken& a : doc.added) {
    // Vocabulary text wins: an added token whose id already has text changes nothing, and its
    // verbatim flag stays false. The flag marks only ids whose text was taken from an added
    // token's content.
    if (t->id_bytes[a.id].empty()) t->id_bytes[a.id] = a.content, t->verbatim[a.id] = true;
  }
  // The template was read before n was known, so its ids get their bounds check here, before they
  // are stored.
  for (uint32_t id : tmpl.value().prefix) {
    if (id >= n) return json::err("tokenizer.json: template special id " + std::to_string(id) + " is outside the vocabulary");
  }
  for (uint32_t id : tmpl.value().suffix) {
    if (id >= n) return json::err("tokenizer.json: template special id " + std::to_string(id) + " is outside the vocabulary");
  }
  t->template_prefix = std::move(tmpl.value().prefix);
  t->template_suffix = std::move(tmpl.value().suffix);

  // Lookups go in blocks: the hashes of a block first, each slot fetched
  // ahead, then the answers, so that the table's cache misses overlap.
  t->merge_ranks.reserve(doc.merges.size());
  constexpr size_t kBlock = 16;
  std::string joined[kBlock];
  // Per merge, the hashes of the left part, the right part and the two joined.
  uint64_t hashes[kBlock][3];
  struct Found {
    uint32_t left, right;
    MergeRule rule;
  };
  Found found[kBlock];
  for (size_t base = 0; base < doc.merges.size(); base += kBlock) {
    const size_t count = std::min(kBlock, doc.merges.size() - base);
    for (size_t k = 0; k < count; ++k) {
      const auto& [left, right] = doc.merges[base + k];
      // Joining into a reused string lets later blocks keep the capacity of earlier ones.
      // joined[k] must stay unchanged until the second loop has looked it up.
      joined[k].assign(left).append(right);
      hashes[k][0] = t->vocab.hash(left);
      hashes[k][1] = t->vocab.hash(right);
      hashes[k][2] = t->vocab.hash(joined[k]);
      for (uint64_t h : hashes[k]) t->vocab.prefetch(h);
    }
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
      const auto& [left, right] = doc.merges[base + k];
      const std::optional<uint32_t> l = t->vocab.find(left, hashes[k][0]), r = t->vocab.find(right, hashes[k][1]);
      // A merge whose parts or result are not in the vocabulary is dropped without an error.
      if (!l || !r) continue;
      const std::optional<uint32_t> m = t->vocab.find(joined[k], hashes[k][2]);
      if (!m) continue;
      t->merge_ranks.prefetch(*l, *r);
      // The rank is the position in the file, not among the kept merges: with base 16 and k 1 it
      // is 17, even if merge 16 was dropped. Relative order is therefore unaffected by dropped
      // entries.
      found[kept++] = Found{*l, *r, MergeRule{static_cast<uint32_t>(base + k), *m}};
    }
    // In file order, so that a pair given twice keeps its first rank.
    for (size_t k = 0; k < kept; ++k) t->merge_ranks.insert(found[k].left, found[k].right, found[k].rule);
  }

  // Every byte value must have a token of its own, so that byte_ids has no gaps. Byte 10 is looked
  // up as "<0x0A>" in piece mode and as its alphabet character in byte-level mode; the first one
  // absent refuses the whole text.
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    const std::string key = t->mode == TokMode::Piece ? fallback_token(byte) : alphabet_char(byte);
    const std::optional<uint32_t> id = t->vocab.find(key);
    if (!id) {
      if (t->mode == TokMode::Piece) {
        return json::err("tokenizer.json: byte_fallback without all 256 <0xXX> tokens (no " + key + ")");
      }
      char hex[8];
      std::snprintf(hex, sizeof hex, "%#04x", b);
      return json::err("tokenizer.json: a byte-level vocabulary without all 256 alphabet chars (byte " + std::string(hex) +
                 " = " + quoted_char(byte) + " absent)");
    }
    t->byte_ids[b] = *id;
  }

  // Added tokens go in under their own ids, even where id_bytes kept the vocabulary's text.
  // Without any, the trie still gets a single default node, so it is never empty.
  for (const AddedToken& a : doc.added) trie_insert(t->added_trie, a.content, a.id);
  if (t->added_trie.empty()) t->added_trie.emplace_back();
  arm_added_tokens(*t);

  // Measured before the return statement moves t away; braces evaluate left to right, so calling
  // this inside them after the move would read a moved-from t.
  const uint64_t bytes = tokenizer_bytes(*t);
  return BuiltTokenizer{std::move(t), bytes};
}

}  // namespace moe_compute::tokenizer
