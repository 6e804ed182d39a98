/*
 * Loads four tokenizers once per process and tests their encodings against results worked out
 * here. armed_tokenizers pairs each built tokenizer with the texts and ids of its added tokens.
 * check_round_trip replays the token search over those pairs, which yields both the ids that must
 * appear and the text that decode must return. check_encode_agrees has no such pairs and compares
 * two tokenizers with each other. Both go through encode_checked, so the id range and the template
 * are tested on each path. Setup trouble exits the process, while a broken property aborts through
 * FUZZ_CHECK.
 */
#include "fuzz/fuzz_tokenizers.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "fuzz/fuzz_support.hpp"
#include "moe_compute/src/json/json.hpp"
#include "moe_compute/src/tokenizer/tiktoken_slices.hpp"
#include "moe_compute/src/tokenizer/tiktoken_vocab.hpp"
#include "moe_compute/src/tokenizer/tokenizer_json.hpp"

namespace fuzz {

namespace mc = moe_compute;

namespace {

[[noreturn]] void setup_failed(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) setup_failed("cannot read " + path + " (fixtures: ./scripts/fetch_fixtures.sh fixtures)");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Since setup_failed never returns, value() is reached only for a tokenizer that was built.
mc::tokenizer::BuiltTokenizer take(mc::json::Fallible<mc::tokenizer::BuiltTokenizer> built, const std::string& name) {
  if (!built.ok()) setup_failed(name + " refused: " + built.take_error());
  return std::move(built.value());
}

ArmedTokenizer from_json_file(const std::string& name, const std::string& path) {
  const std::string text = read_file(path);
  ArmedTokenizer a{name, take(mc::tokenizer::tokenizer_from_json(as_bytes(text)), name), {}};
  // The file is parsed a second time so that the added list comes from its own JSON and not from
  // the built tokenizer, which is what the list is used to judge.
  mc::json::Fallible<mc::json::JsonValue> doc = mc::json::json_parse(text);
  if (!doc.ok()) setup_failed(name + ": " + doc.take_error());
  for (const mc::json::JsonValue& t : mc::json::json_get(doc.value(), "added_tokens").arr) {
    // Entries keep file order, duplicates included, because check_round_trip lets the later of two
    // equal texts win.
    a.added.emplace_back(mc::json::json_get(t, "content").str, static_cast<uint32_t>(mc::json::json_get(t, "id").num));
  }
  return a;
}

// Specials that share prefixes and overlap one another, so that the search
// has to pick the leftmost start and the longest token there.
ArmedTokenizer cl100k() {
  const std::string text = read_file(KORVEL_SOURCE_DIR "/fixtures/cl100k_base.tiktoken");
  // In "<|end|>|" the longest match at 0 is "<|end|>", not "<|e", and the "|" left over is too
  // short for "|>|". In "\n\n<|end|>" the token "\n\n<|" starts first, so "<|end|>" is not found
  // at all.
  const std::vector<std::string> names = {"<|endoftext|>", "<|end|>", "<|e", "|>|", "<|fim_prefix|>", "\n\n<|"};
  std::vector<mc::tokenizer::TiktokenSpecial> specials;
  uint32_t id = 100256;
  // Ids follow list order: "<|endoftext|>" gets 100256 and "\n\n<|" gets 100261. Reordering the
  // names changes their ids.
  for (const std::string& n : names) specials.push_back({n, id++});
  ArmedTokenizer a{"cl100k", take(mc::tokenizer::tiktoken_read(as_bytes(text), specials), "cl100k"), {}};
  for (const mc::tokenizer::TiktokenSpecial& s : specials) a.added.emplace_back(s.name, s.id);
  return a;
}

std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  // ICU takes a signed 32-bit length, so the text must stay below 2 GiB. As an example of the
  // result, "e" followed by CC 81 comes back as the single character C3 A9.
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  const icu::UnicodeString r = n->normalize(u, status);
  if (U_FAILURE(status)) setup_failed(std::string("ICU NFC: ") + u_errorName(status));
  std::string out;
  r.toUTF8String(out);
  return out;
}

// The text between added tokens as the decoder gives it back.
std::string expected_segment(const mc::tokenizer::BpeTokenizer& t, std::string_view s) {
  switch (t.mode) {
    case mc::tokenizer::TokMode::ByteLevelNfc:
      return nfc(s);
    case mc::tokenizer::TokMode::Tiktoken:
      return std::string(s);
    case mc::tokenizer::TokMode::Piece: {
      std::string out;
      for (size_t i = 0; i < s.size();) {
        // A mark already in the text and one standing for a space cannot be told apart after
        // encoding, so both are expected as a space. Copying the rest byte by byte is fine because
        // in UTF-8 the mark can match only at the start of a character.
        if (s.substr(i, mc::tokenizer::kSpaceMark.size()) == mc::tokenizer::kSpaceMark) {
          out.push_back(' ');
          i += mc::tokenizer::kSpaceMark.size();
        } else {
          out.push_back(s[i++]);
        }
      }
      return out;
    }
  }
  return {};
}

}  // namespace

const std::vector<ArmedTokenizer>& armed_tokenizers() {
  // A function-local static is built on the first call and lives until exit, so the reference
  // stays valid. The order matters: the encode target picks by first byte modulo size, so with
  // four entries byte 6 picks index 2, and reordering changes what a stored input exercises.
  static const std::vector<ArmedTokenizer> all = [] {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    // ICU with other Unicode data may normalize newly assigned characters differently, which would
    // look like a broken property instead of a setup problem.
    if (v[0] != 15 || v[1] != 0) setup_failed("the NFC reference (ICU) is not Unicode 15.0");
    std::vector<ArmedTokenizer> out;
    out.push_back(from_json_file("qwen3", KORVEL_SOURCE_DIR "/fixtures/qwen3_tokenizer.json"));
    out.push_back(cl100k());
    out.push_back(from_json_file("byte_level_seed", KORVEL_SOURCE_DIR "/fuzz/corpus/tokenizer_json/byte_level.json"));
    out.push_back(from_json_file("piece_seed", KORVEL_SOURCE_DIR "/fuzz/corpus/tokenizer_json/piece.json"));
    return out;
  }();
  return all;
}

std::string decode(const mc::tokenizer::BpeTokenizer& t, std::span<const uint32_t> ids) {
  std::string bytes;
  // Pieces are joined before the UTF-8 conversion because one character's bytes may be spread over
  // several ids; converting piece by piece would destroy it.
  for (uint32_t id : ids) mc::tokenizer::bpe_piece_bytes(t, id, bytes);
  return mc::tokenizer::utf8_lossy(bytes);
}

namespace {

// The ids of text, checked to be ids the tokenizer has and to be what the
// template wraps.
std::vector<uint32_t> encode_checked(const mc::tokenizer::BpeTokenizer& t, std::string_view text, const std::string& where) {
  const std::vector<uint32_t> ids = mc::tokenizer::bpe_encode(t, text, false);
  for (uint32_t id : ids) FUZZ_CHECK(id < t.id_count(), where + ": id " + std::to_string(id) + " beyond the table");
  const std::vector<uint32_t> wrapped = mc::tokenizer::bpe_encode(t, text, true);
  // With prefix {1}, ids {5, 6} and suffix {2}, the wrapped encoding must be exactly {1, 5, 6, 2}.
  std::vector<uint32_t> want = t.template_prefix;
  want.insert(want.end(), ids.begin(), ids.end());
  want.insert(want.end(), t.template_suffix.begin(), t.template_suffix.end());
  FUZZ_CHECK(wrapped == want, where + ": the template does more than wrap the ids");
  return ids;
}

}  // namespace

std::vector<std::string> probe_texts(const std::vector<std::string>& added, std::string_view input) {
  std::vector<std::string> out = {
      "Hello, world! It's 2024 and we'LL see.",
      "  leading and trailing spaces \t\n\r\n  ",
      "caf\xc3\xa9 cafe\xcc\x81 \xe1\x84\x80\xe1\x85\xa1 \xef\xac\x81",  // NFC at work: composed, decomposed, Hangul jamo
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9",
      "12345678901234 3.14159 \xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
      "\xe2\x96\x81x\xe2\x96\x81 \x01\x1f\x7f"};
  std::string all;
  for (const std::string& a : added) {
    // The encoder is only given UTF-8, so a token text that is not is left out. For "<a>" and "b"
    // the joined text becomes "<a>xbx".
    if (!valid_utf8(a)) continue;
    out.push_back(a);
    all += a + "x";
  }
  out.push_back(all);
  // The cut at 256 bytes may split a character, so lossy_utf8 has to run after it. One bad byte
  // can become three, giving at most 768 bytes.
  out.push_back(lossy_utf8(input.substr(0, 256)));
  return out;
}

void check_encode_agrees(const mc::tokenizer::BpeTokenizer& a, const mc::tokenizer::BpeTokenizer& b, std::string_view text) {
  const std::string where = "on \"" + shown(text) + "\"";
  const std::vector<uint32_t> ids = encode_checked(a, text, where);
  FUZZ_CHECK(encode_checked(b, text, where) == ids, where + ": the table seed changes the ids");
  // Decoding with one tokenizer is enough here, as the ids were just found equal.
  const std::string back = decode(a, ids);
  FUZZ_CHECK(valid_utf8(back), where + ": decodes to bytes that are not UTF-8");
}

void check_round_trip(const ArmedTokenizer& a, std::string_view text) {
  const mc::tokenizer::BpeTokenizer& t = a.tok();
  const std::string where = a.name + " on \"" + shown(text) + "\"";
  const std::vector<uint32_t> ids = encode_checked(t, text, where);

  // Reference search: at each place the longest added token that starts
  // there (of one text given twice, the later), else the place moves one
  // byte on. A tiktoken text is searched slice by slice (a special never
  // spans a cut of a long text).
  std::vector<std::pair<size_t, size_t>> slices = {{0, text.size()}};
  // The cuts come from the library itself, so the search below tests what happens inside a slice,
  // not where the cuts fall.
  if (t.mode == mc::tokenizer::TokMode::Tiktoken) slices = mc::tokenizer::tiktoken_slices(text);
  std::string expected;
  std::vector<uint32_t> found;
  for (const auto& [begin, end] : slices) {
    const std::string_view slice = text.substr(begin, end - begin);
    size_t pending = 0;
    for (size_t i = 0; i < slice.size();) {
      const std::pair<std::string, uint32_t>* best = nullptr;
      for (const auto& tok : a.added) {
        // An empty token would match everywhere and never move i, so it is skipped. substr stops
        // at the end of the slice, so a token longer than what is left compares unequal. Matches
        // of equal length at one place are the same text, and >= lets the later one win.
        if (!tok.first.empty() && slice.substr(i, tok.first.size()) == tok.first &&
            (best == nullptr || tok.first.size() >= best->first.size())) {
          best = &tok;
        }
      }
      if (best == nullptr) {
        ++i;
        continue;
      }
      // pending marks where text not yet written out begins. In "ab<|end|>c" the match at 2 adds
      // "ab" and then the token, and both positions move to 9; "c" follows after the loop. The
      // token goes in as it stands and each segment is normalized alone, so nothing composes
      // across a token.
      expected += expected_segment(t, slice.substr(pending, i - pending));
      expected += best->first;
      found.push_back(best->second);
      i += best->first.size();
      pending = i;
    }
    expected += expected_segment(t, slice.substr(pending));
  }

  std::set<uint32_t> added_ids;
  for (const auto& tok : a.added) added_ids.insert(tok.second);
  std::vector<uint32_t> emitted;
  for (uint32_t id : ids) {
    // Order and count both matter in the comparison, so an added id that came out of ordinary text
    // would break it too.
    if (added_ids.count(id) != 0) emitted.push_back(id);
  }
  FUZZ_CHECK(emitted == found, where + ": the added tokens found are not the leftmost-longest ones");

  const std::string back = decode(t, ids);
  FUZZ_CHECK(back == expected, where + ": decodes to \"" + shown(back) + "\", not \"" + shown(expected) + "\"");
}

}  // namespace fuzz
