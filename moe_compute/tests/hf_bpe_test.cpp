/*
 * Checks a byte-pair tokenizer from loading to decoding: vocabularies are built from
 * tokenizer.json text or a tiktoken file, texts are encoded, and the ids are compared with a slow,
 * plain merge and decoded back. A small hand-made file covers the piece mode with ids that can be
 * followed by hand, while two real vocabularies cover the byte-level mode on long texts. Refusals
 * are compared by their full text, one change at a time. The two fixtures load their data once per
 * suite into static members that the tests only read.
 */
#include "moe_compute/src/tokenizer/hf_bpe.hpp"

#include "moe_compute/src/tokenizer/bpe_merge.hpp"
#include "moe_compute/src/tokenizer/byte_level.hpp"
#include "moe_compute/src/tokenizer/tiktoken_vocab.hpp"
#include "moe_compute/src/tokenizer/tokenizer_json.hpp"
#include "moe_compute/src/tokenizer/unicode_nfc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moe_compute/tests/bpe_test_text.hpp"

namespace mc = moe_compute;
using bpe_test::build_ok;
using bpe_test::bytes_of;
using bpe_test::decode;
using bpe_test::fixture;
using bpe_test::read_file;
using bpe_test::refusal;
using bpe_test::replaced;
using bpe_test::tiktoken_text;

namespace {

// The textbook rule, written plainly: merge the adjacent pair of lowest rank,
// leftmost among equals, until none has a rank.
std::vector<uint32_t> reference_merge(const mc::tokenizer::BpeTokenizer& t, std::vector<uint32_t> ids) {
  // Each round shortens the list by one id, so the loop ends after at most size minus one merges.
  // With ids 260, 261, 260 (a b a) the first pair has rank 0 and the result is 262, 260.
  for (;;) {
    // The list's size stands for no pair found, since no pair can start there. Lists of zero or
    // one id leave the scan without a step and are returned as they came.
    size_t best = ids.size();
    mc::tokenizer::MergeRule rule{};
    for (size_t k = 0; k + 1 < ids.size(); ++k) {
      auto m = mc::tokenizer::merge_lookup(t, ids[k], ids[k + 1]);
      // The strict comparison keeps the earlier of two pairs with equal rank; accepting equality
      // would choose the rightmost one.
      if (m && (best == ids.size() || m->rank < rule.rank)) best = k, rule = *m;
    }
    if (best == ids.size()) return ids;
    ids[best] = rule.merged;
    ids.erase(ids.begin() + static_cast<long>(best) + 1);
  }
}

// ---------------------------------------------------------------------------
// A hand-made piece-mode tokenizer.json

std::string piece_json(const std::string& post_processor_override = "") {
  // Ids 0 to 2 are the special tokens and byte b has id 3 + b, so the bytes end at 258 and the
  // pieces begin at 259. Many expected ids below are written as 3 plus the byte and depend on this
  // layout.
  std::string vocab = R"("<unk>":0,"<s>":1,"</s>":2)";
  for (int b = 0; b < 256; ++b) {
    // The longest entry is 13 characters, as for byte 0xFF with id 258, and fits with its
    // terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, ",\"<0x%02X>\":%d", b, 3 + b);
    vocab += buf;
  }
  // Ids 266 to 269 are left free for tests that add entries. The <0xZZ> entry only looks like a
  // byte token.
  vocab += R"(,"▁":259,"a":260,"b":261,"ab":262,"▁ab":263,"c":264,"<0xZZ>":265,"bc":270)";
  // An override replaces the whole post_processor object; without one, a text is wrapped in ids 1
  // and 2.
  const std::string pp = post_processor_override.empty() ? R"({"type":"TemplateProcessing",
      "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
                {"SpecialToken":{"id":"</s>","type_id":0}}],
      "pair":[],
      "special_tokens":{"<s>":{"id":"<s>","ids":[1]},"</s>":{"id":"</s>","ids":[2]}}})"
                                                         : post_processor_override;
  // The merges mix both accepted spellings, one string with a space and a list of two. A merge's
  // rank is its position: 0 for a b, 1 for ▁ ab and 2 for b c. The words after the closing brace
  // test that reading stops at the end of the object.
  return R"({"version":"1.0",
    "added_tokens":[{"id":1,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
                    {"id":2,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
    "normalizer":{"type":"Replace","pattern":{"String":" "},"content":"▁"},
    "pre_tokenizer":null,
    "post_processor":)" +
         pp + R"(,
    "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
                                             {"type":"ByteFallback"},{"type":"Fuse"}]},
    "model":{"type":"BPE","dropout":null,"unk_token":"<unk>","continuing_subword_prefix":null,
             "end_of_word_suffix":null,"fuse_unk":true,"byte_fallback":true,
             "vocab":{)" +
         vocab + R"(},
             "merges":["a b",["▁","ab"],"b c"]}} trailing bytes are not read)";
}

TEST(HfBpePiece, HandMadeFileIsAcceptedWithItsTemplate) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(piece_json())));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  EXPECT_EQ(t.mode, mc::tokenizer::TokMode::Piece);
  // The count is the highest id plus one, 270 + 1, and so includes the four free ids.
  EXPECT_EQ(t.id_count(), 271u);
  EXPECT_GT(b.bytes, 271u * sizeof(std::string));
  EXPECT_EQ(t.template_prefix, (std::vector<uint32_t>{1}));
  EXPECT_EQ(t.template_suffix, (std::vector<uint32_t>{2}));
  EXPECT_EQ(t.byte_ids[0x41], 3u + 0x41);

  // c▁ab: a+b (rank 0), then ▁+ab (rank 1); the space is not prefixed.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "c ab", false), (std::vector<uint32_t>{264, 263}));
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "c ab", true), (std::vector<uint32_t>{1, 264, 263, 2}));
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, " ", false), (std::vector<uint32_t>{259}));
  // An empty text still gets the template's ids when the template is asked for.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "", true), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(mc::tokenizer::bpe_encode(t, "", false).empty());
  // abc: a+b (rank 0) wins over b+c (rank 2).
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "abc", false), (std::vector<uint32_t>{262, 264}));
  // A character outside the vocabulary falls back to its bytes.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "\xc3\xa9", false), (std::vector<uint32_t>{3 + 0xC3, 3 + 0xA9}));
  // An added token inside a word splits it; no merge crosses it.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "a<s>b", false), (std::vector<uint32_t>{260, 1, 261}));
}

TEST(HfBpePiece, PiecesDecodeAsTheirBytes) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(piece_json())));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  EXPECT_EQ(decode(t, {3 + 0x41}), "A");
  // Decoding gives raw bytes, even when they are not valid UTF-8 by themselves. Turning them into
  // valid text is a separate step, utf8_lossy.
  EXPECT_EQ(decode(t, {3 + 0xE9}), "\xe9");
  EXPECT_EQ(decode(t, {265}), "<0xZZ>");  // not hexadecimal: its own six bytes
  EXPECT_EQ(decode(t, {263, 264}), " abc");
  EXPECT_EQ(decode(t, {1, 999, 4000000000u}), "<s>");  // past the id count: nothing
  // A round trip through all three kinds of piece: merged letters, ▁ for the spaces, and two byte
  // tokens for the character outside the vocabulary.
  EXPECT_EQ(decode(t, mc::tokenizer::bpe_encode(t, "ab \xc3\xa9 c", false)), "ab \xc3\xa9 c");
  // The bytes of one character decode whole only together.
  EXPECT_EQ(mc::tokenizer::utf8_lossy(decode(t, {3 + 0xC3, 3 + 0xA9})), "\xc3\xa9");
  EXPECT_EQ(mc::tokenizer::utf8_lossy(decode(t, {3 + 0xC3})), "\xef\xbf\xbd");

  // The lookup takes the vocabulary's own spelling, so ▁ab is found and the same text with a real
  // space is not. The literal is split because the letters a and b are hexadecimal digits and
  // would be read as part of the escape.
  EXPECT_EQ(mc::tokenizer::token_id_of(t, "\xe2\x96\x81" "ab"), std::optional<uint32_t>(263));
  EXPECT_EQ(mc::tokenizer::token_id_of(t, " ab"), std::nullopt);
  EXPECT_EQ(mc::tokenizer::token_id_of(t, "</s>"), std::optional<uint32_t>(2));
  EXPECT_EQ(mc::tokenizer::token_id_of(t, "</"), std::nullopt);
  EXPECT_EQ(mc::tokenizer::token_id_of(t, "zz"), std::nullopt);
}

TEST(HfBpeMerge, LowestRankThenLeftmost) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(piece_json())));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  // a b a b b c: the heap and the plain rule agree on every prefix.
  const std::vector<uint32_t> word = {260, 261, 260, 261, 261, 264, 259, 260, 261, 260};
  // Going through each length from 0 to 10 also covers the empty word and the single id, where
  // there is nothing to merge.
  for (size_t len = 0; len <= word.size(); ++len) {
    std::vector<uint32_t> ids(word.begin(), word.begin() + static_cast<long>(len)), out;
    // The reference takes its list by value, so ids reaches bpe_merge unchanged.
    const std::vector<uint32_t> expected = reference_merge(t, ids);
    mc::tokenizer::bpe_merge(t, ids, out);
    EXPECT_EQ(out, expected) << "prefix " << len;
  }
}

TEST(HfBpeUtf8, LossyReplacesEachInvalidSequence) {
  EXPECT_EQ(mc::tokenizer::utf8_lossy(""), "");
  // The byte 0xC3 opens a two-byte character, but 0x28 cannot continue it. Only the opening byte
  // is replaced, and the parenthesis is read again as itself.
  EXPECT_EQ(mc::tokenizer::utf8_lossy("a\xc3\x28" "b"), "a\xef\xbf\xbd(b");
  EXPECT_EQ(mc::tokenizer::utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");                      // incomplete at the end: one
  EXPECT_EQ(mc::tokenizer::utf8_lossy("\xe2\x82" "x\xff"), "\xef\xbf\xbdx\xef\xbf\xbd");  // a maximal prefix is one
  EXPECT_EQ(mc::tokenizer::utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

// ---------------------------------------------------------------------------
// Acceptance: the refusals of tokenizer.json, each on a one-key change.

// Adds top-level entries after the last one; for the kept sections a later
// key replaces the earlier one, added tokens are read after the earlier ones.
std::string appended(std::string text, std::string_view entries) {
  // The last brace in the text is taken as the end of the root object, so nothing with a brace may
  // follow it. The new entries land behind the existing ones, which the later-key rule depends on.
  const size_t close = text.rfind('}');
  text.insert(close, std::string(",") + std::string(entries));
  return text;
}

// One change to the real file and the refusal it should cause. A null expectation has two
// meanings: the file stays acceptable, or the test fills in the text. The second is chosen by
// comparing the label, so the labels "no invert", "other regex" and "huge id" must stay in step
// with that test.
struct Mutation {
  const char* what;
  std::string (*apply)(const std::string&);
  const char* expected;  // nullptr: accepted
};

const Mutation kQwenMutations[] = {
    {"normalizer null", [](const std::string& t) { return appended(t, R"("normalizer": null)"); },
     "tokenizer.json: unsupported normalizer Null (supported: Replace \" \" -> \"\xe2\x96\x81\")"},
    {"normalizer Sequence",
     [](const std::string& t) { return appended(t, R"("normalizer": {"type":"Sequence","normalizers":[]})"); },
     "tokenizer.json: unsupported normalizer Obj([(\"type\", Str(\"Sequence\")), (\"normalizers\", Arr([]))]) "
     "(supported: Replace \" \" -> \"\xe2\x96\x81\")"},
    {"NFC with more", [](const std::string& t) { return appended(t, R"("normalizer": {"type":"NFC","x":1})"); },
     "tokenizer.json: unsupported normalizer Obj([(\"type\", Str(\"NFC\")), (\"x\", Num(1.0))]) (supported with NFC: "
     "{\"type\":\"NFC\"} alone)"},
    {"dropout 0.0", [](const std::string& t) { return replaced(t, "\"dropout\": null", "\"dropout\": 0.0"); },
     "tokenizer.json: unsupported byte-level model (supported: BPE, no byte_fallback, no dropout, no prefix/suffix, "
     "ignore_merges false)"},
    {"no dropout", [](const std::string& t) { return replaced(t, "\"dropout\": null,", ""); }, nullptr},
    {"byte_fallback true",
     [](const std::string& t) { return replaced(t, "\"byte_fallback\": false", "\"byte_fallback\": true"); },
     "tokenizer.json: unsupported byte-level model (supported: BPE, no byte_fallback, no dropout, no prefix/suffix, "
     "ignore_merges false)"},
    {"suffix x",
     [](const std::string& t) { return replaced(t, "\"end_of_word_suffix\": \"\"", "\"end_of_word_suffix\": \"x\""); },
     "tokenizer.json: unsupported byte-level model (supported: BPE, no byte_fallback, no dropout, no prefix/suffix, "
     "ignore_merges false)"},
    {"no invert", [](const std::string& t) { return replaced(t, ",\n        \"invert\": false", ""); },
     nullptr /* filled by the test: the element's text */},
    {"other regex", [](const std::string& t) { return replaced(t, "\\\\s+(?!\\\\S)|\\\\s+\"", "\\\\s+\""); },
     nullptr /* filled by the test */},
    {"prefix space",
     [](const std::string& t) { return replaced(t, "\"add_prefix_space\": false", "\"add_prefix_space\": true"); },
     "tokenizer.json: unsupported ByteLevel pre_tokenizer Obj([(\"type\", Str(\"ByteLevel\")), (\"add_prefix_space\", "
     "Bool(true)), (\"trim_offsets\", Bool(false)), (\"use_regex\", Bool(false))]) (supported: add_prefix_space false, "
     "use_regex false)"},
    {"decoder Metaspace", [](const std::string& t) { return appended(t, R"("decoder": {"type":"Metaspace"})"); },
     "tokenizer.json: unsupported decoder Obj([(\"type\", Str(\"Metaspace\"))]) (supported with NFC: ByteLevel)"},
    {"lstrip", [](const std::string& t) {
       // An option that would change how the token is matched is refused by name rather than
       // ignored.
       return appended(t, R"("added_tokens": [{"id": 5, "content": "<x>", "lstrip": true}])");
     },
     "tokenizer.json: added token <x> needs single_word / lstrip / rstrip / normalized, unsupported"},
    {"normalized null", [](const std::string& t) {
       // A null is not taken as false. Leaving the key out is accepted, as the added tokens in
       // IdTableRules show.
       return appended(t, R"("added_tokens": [{"id": 5, "content": "<y>", "normalized": null}])");
     },
     "tokenizer.json: added token <y> needs single_word / lstrip / rstrip / normalized, unsupported"},
    {"$A twice", [](const std::string& t) {
       // $A is the place of the text. The tokenizer keeps one list of ids before it and one after
       // it, so a template must name it exactly once; the next row covers a template without it.
       return appended(t, R"("post_processor": {"type":"TemplateProcessing","single":[{"Sequence":{"id":"A"}},{"Sequence":{"id":"A"}}],"special_tokens":{}})");
     },
     "tokenizer.json: template names $A twice"},
    {"no $A", [](const std::string& t) {
       return appended(t, R"("post_processor": {"type":"TemplateProcessing","single":[],"special_tokens":{}})");
     },
     "tokenizer.json: template has no $A"},
    {"special without ids", [](const std::string& t) {
       // The template names s1 and the table has an entry for it, but an entry without ids gives
       // nothing to insert.
       return appended(t, R"("post_processor": {"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"s1"}},{"Sequence":{"id":"A"}}],"special_tokens":{"s1":{"id":"s1"}}})");
     },
     "tokenizer.json: template special s1 has no ids"},
    {"special non-numeric", [](const std::string& t) {
       // One valid number in the list does not save it; the quoted "2" is not converted.
       return appended(t, R"("post_processor": {"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"s1"}},{"Sequence":{"id":"A"}}],"special_tokens":{"s1":{"ids":[1,"2"]}}})");
     },
     "tokenizer.json: template special s1: a non-numeric id"},
    {"special outside", [](const std::string& t) {
       // The real file has 151669 ids, so 151668 is the last valid one and this is the first
       // outside.
       return appended(t, R"("post_processor": {"type":"TemplateProcessing","single":[{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"s1"}}],"special_tokens":{"s1":{"ids":[151669]}}})");
     },
     "tokenizer.json: template special id 151669 is outside the vocabulary"},
    {"template item B", [](const std::string& t) {
       // The item itself is refused before the absence of $A is reported, so the message quotes
       // the item.
       return appended(t, R"("post_processor": {"type":"TemplateProcessing","single":[{"Sequence":{"id":"B"}}],"special_tokens":{}})");
     },
     "tokenizer.json: unsupported template item Obj([(\"Sequence\", Obj([(\"id\", Str(\"B\"))]))])"},
    {"post_processor Bert", [](const std::string& t) { return appended(t, R"("post_processor": {"type":"Bert"})"); },
     "tokenizer.json: unsupported post_processor type Str(\"Bert\")"},
    {"post_processor {}", [](const std::string& t) { return appended(t, R"("post_processor": {})"); },
     "tokenizer.json: unsupported post_processor Obj([]) (supported: TemplateProcessing)"},
    {"post_processor 5", [](const std::string& t) { return appended(t, R"("post_processor": 5)"); },
     "tokenizer.json: unsupported post_processor Num(5.0) (supported: TemplateProcessing)"},
    {"Sequence without processors", [](const std::string& t) { return appended(t, R"("post_processor": {"type":"Sequence"})"); },
     "tokenizer.json: post_processor Sequence without processors Obj([(\"type\", Str(\"Sequence\"))])"},
    {"two TemplateProcessing", [](const std::string& t) {
       // The first step is a complete template and is taken; the message quotes the second, whose
       // content no longer matters.
       return appended(t, R"("post_processor": {"type":"Sequence","processors":[{"type":"TemplateProcessing","single":[{"Sequence":{"id":"A"}}]},{"type":"TemplateProcessing"}]})");
     },
     "tokenizer.json: unsupported post_processor step Obj([(\"type\", Str(\"TemplateProcessing\"))]) (supported: "
     "ByteLevel, one TemplateProcessing)"},
    {"Sequence of ByteLevel", [](const std::string& t) {
       return appended(t, R"("post_processor": {"type":"Sequence","processors":[{"type":"ByteLevel"}]})");
     },
     nullptr},
    {"no Ċ", [](const std::string& t) { return replaced(t, "\"Ċ\": 198,", "\"Ċx\": 198,"); },
     "tokenizer.json: a byte-level vocabulary without all 256 alphabet chars (byte 0x0a = 'Ċ' absent)"},
    {"no apostrophe", [](const std::string& t) { return replaced(t, "\"'\": 6,", "\"'x\": 6,"); },
     "tokenizer.json: a byte-level vocabulary without all 256 alphabet chars (byte 0x27 = '\\'' absent)"},
    {"id 1.5", [](const std::string& t) { return replaced(t, "\"Ċ\": 198,", "\"Ċ\": 1.5,"); },
     "json: 1.5 is not a token id"},
    {"id -3", [](const std::string& t) { return replaced(t, "\"Ċ\": 198,", "\"Ċ\": -3,"); },
     "json: -3 is not a token id"},
    {"id 2^32", [](const std::string& t) { return replaced(t, "\"Ċ\": 198,", "\"Ċ\": 4294967296,"); },
     "json: 4294967296 is not a token id"},
    {"id a string", [](const std::string& t) { return replaced(t, "\"Ċ\": 198,", "\"Ċ\": \"198\","); },
     "cannot parse float from empty string"},
    {"merge not a pair", [](const std::string& t) { return replaced(t, "\"merges\": [", "\"merges\": [[\"a\"],"); },
     "merge entry is not a pair"},
    {"merge without space", [](const std::string& t) { return replaced(t, "\"merges\": [", "\"merges\": [\"ab\","); },
     "merge string without a space"},
    {"unterminated", [](const std::string& t) { return t.substr(0, t.find("<|im_start|>") + 3); }, "json: unterminated string"},
    // An added token without an id, and one far beyond what the text holds,
    // are refused before any table is sized by them.
    {"added token without id",
     [](const std::string& t) { return appended(t, R"("added_tokens": [{"content": "<z>", "normalized": false}])"); },
     "tokenizer.json: added token <z> has no id"},
    {"huge id", [](const std::string& t) {
       // The id still fits in 32 bits, so a range check would let it through. It is refused
       // because a text of this length could not hold so many tokens.
       return appended(t, R"("added_tokens": [{"id": 4000000000, "content": "<z>"}])");
     },
     nullptr /* filled by the test: names the text's length */},
};

// Holds the real file's text, read once for the suite. Tests that need a variant work on their own
// changed copy, so the order of the tests does not matter.
class QwenAcceptance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { text_ = new std::string(fixture("qwen3_tokenizer.json")); }
  static void TearDownTestSuite() { delete text_; }
  static std::string* text_;
};
std::string* QwenAcceptance::text_ = nullptr;

TEST_F(QwenAcceptance, TheRealFileIsAccepted) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(*text_)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  EXPECT_EQ(t.mode, mc::tokenizer::TokMode::ByteLevelNfc);
  EXPECT_EQ(t.split, mc::tokenizer::SplitKind::split_qwen2);
  EXPECT_EQ(t.id_count(), 151669u);
  EXPECT_TRUE(t.template_prefix.empty() && t.template_suffix.empty());
  EXPECT_EQ(t.byte_ids['!'], 0u);
  // The table is indexed by the raw byte. The file spells the newline as Ċ with id 198, which is
  // the entry some changes above take away.
  EXPECT_EQ(t.byte_ids['\n'], 198u);
  EXPECT_EQ(mc::tokenizer::token_id_of(t, "<|im_end|>"), std::optional<uint32_t>(151645));
  // In the byte-level alphabet a space is written as the character U+0120, the two bytes 0xC4
  // 0xA0. The lookup expects that spelling, so the next line, with a plain space, finds nothing.
  EXPECT_EQ(mc::tokenizer::token_id_of(t, "\xc4\xa0" "hello"), std::optional<uint32_t>(23811));
  EXPECT_EQ(mc::tokenizer::token_id_of(t, " hello"), std::nullopt);
  // Ordinary ids go back through the alphabet to real bytes, and the added token comes out as it
  // is written.
  EXPECT_EQ(decode(t, {23811, 151645}), " hello<|im_end|>");
  // Ids known from the model's own documentation.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "Hello world", false), (std::vector<uint32_t>{9707, 1879}));
  EXPECT_GT(b.bytes, 10'000'000u);
}

TEST_F(QwenAcceptance, OneKeyChangesAreRefusedWithTheirText) {
  for (const Mutation& m : kQwenMutations) {
    const std::string changed = m.apply(*text_);
    // The word in angle brackets is what refusal() gives for a file that was accepted, so both
    // outcomes can be compared as strings.
    std::string expected = m.expected ? m.expected : "<accepted>";
    // Leaving invert out is refused although it is only ever accepted as false: the setting has to
    // be stated. The message quotes the element without it.
    if (std::string_view(m.what) == "no invert") {
      expected =
          "tokenizer.json: unsupported Split Obj([(\"type\", Str(\"Split\")), (\"pattern\", Obj([(\"Regex\", "
          "Str(\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?\\\\p{L}+|\\\\p{N}| "
          "?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|\\\\s*[\\\\r\\\\n]+|\\\\s+(?!\\\\S)|\\\\s+\"))])), (\"behavior\", "
          "Str(\"Isolated\"))]) (supported: a Regex, Isolated, invert false)";
    } else if (std::string_view(m.what) == "other regex") {
      expected =
          "tokenizer.json: unsupported Split regex Some(\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?"
          "\\\\p{L}+|\\\\p{N}| ?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|\\\\s*[\\\\r\\\\n]+|\\\\s+\") (supported: the "
          "Qwen2 / Qwen3 pattern or the Qwen3.5 pattern only)";
    } else if (std::string_view(m.what) == "huge id") {
      // The size is that of the changed text and not of the original, because the limit is worked
      // out from the text that is actually read.
      expected = "tokenizer.json: token id 4000000000 is beyond what a text of " + std::to_string(changed.size()) +
                 " bytes can hold";
    }
    EXPECT_EQ(refusal(mc::tokenizer::tokenizer_from_json(bytes_of(changed))), expected) << m.what;
  }
}

TEST_F(QwenAcceptance, RegexThatIsNotAStringShowsNone) {
  const std::string changed = appended(*text_, R"("pre_tokenizer": {"type":"Sequence","pretokenizers":[
      {"type":"Split","pattern":{"String":" "},"behavior":"Isolated","invert":false},
      {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})");
  // A pattern given as a plain string has no regex to quote, so the message says None where the
  // other refusal shows the pattern.
  EXPECT_EQ(refusal(mc::tokenizer::tokenizer_from_json(bytes_of(changed))),
            "tokenizer.json: unsupported Split regex None (supported: the Qwen2 / Qwen3 pattern or the Qwen3.5 pattern "
            "only)");
}

// ---------------------------------------------------------------------------
// Piece-mode refusals and the id table rules on small files.

TEST(HfBpeJson, PieceModeRefusals) {
  const std::string base = piece_json();
  struct Case {
    std::string text;
    const char* expected;
  };
  // Piece mode is stricter than byte-level mode about empty strings: an empty prefix is refused
  // here, while the real byte-level file has an empty suffix and loads. The Split pre-tokenizer
  // passes only with invert stated as false. Byte 0x0A has id 13, from 3 + 10, and the last case
  // hides the real vocabulary under a key that is not read.
  const Case cases[] = {
      {replaced(base, R"("dropout":null)", R"("dropout":0.0)"),
       "tokenizer.json: unsupported model (supported: BPE, byte_fallback, no dropout, no prefix/suffix, ignore_merges "
       "false)"},
      {replaced(base, R"("continuing_subword_prefix":null)", R"("continuing_subword_prefix":"")"),
       "tokenizer.json: unsupported model (supported: BPE, byte_fallback, no dropout, no prefix/suffix, ignore_merges "
       "false)"},
      {replaced(base, R"("pre_tokenizer":null)",
                R"("pre_tokenizer":{"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious"})"),
       "tokenizer.json: unsupported pre_tokenizer Obj([(\"type\", Str(\"Split\")), (\"pattern\", Obj([(\"String\", "
       "Str(\" \"))])), (\"behavior\", Str(\"MergedWithPrevious\"))]) (supported: none, or Split \" \" "
       "MergedWithPrevious)"},
      {replaced(base, R"("pre_tokenizer":null)",
                R"("pre_tokenizer":{"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious","invert":false})"),
       nullptr},
      {replaced(base, R"({"type":"Fuse"})", R"({"type":"Strip"})"),
       "tokenizer.json: unsupported decoder Obj([(\"type\", Str(\"Sequence\")), (\"decoders\", Arr([Obj([(\"type\", "
       "Str(\"Replace\")), (\"pattern\", Obj([(\"String\", Str(\"\xe2\x96\x81\"))])), (\"content\", Str(\" \"))]), "
       "Obj([(\"type\", Str(\"ByteFallback\"))]), Obj([(\"type\", Str(\"Strip\"))])]))]) (supported: "
       "Sequence[Replace \"\xe2\x96\x81\" -> \" \", ByteFallback, Fuse])"},
      {replaced(base, R"(,"<0x0A>":13)", ""),
       "tokenizer.json: byte_fallback without all 256 <0xXX> tokens (no <0x0A>)"},
      {replaced(base, R"("vocab":{)", R"("vocab":{},"vocab2":{)"), "tokenizer.json: empty model.vocab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(mc::tokenizer::tokenizer_from_json(bytes_of(c.text))), c.expected ? c.expected : "<accepted>");
  }
}

TEST(HfBpeJson, TemplateFromOneTemplateProcessing) {
  // The name s1 is in no vocabulary. The template's own table supplies its ids, so the prefix is 1
  // and nothing follows the text.
  const std::string pp = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"s1"}},{"Sequence":{"id":"A"}}],
                             "special_tokens":{"s1":{"ids":[1]}}})";
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(piece_json(pp))));
  ASSERT_TRUE(b.tokenizer);
  EXPECT_EQ(b.tokenizer->template_prefix, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(b.tokenizer->template_suffix.empty());
  // Ids are clamped and truncated: -7 reads as 0, 2.9 as 2.
  const std::string clamped = R"({"type":"Sequence","processors":[{"type":"ByteLevel"},{"type":"TemplateProcessing",
      "single":[{"SpecialToken":{"id":"s"}},{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"s"}}],
      "special_tokens":{"s":{"ids":[-7,2.9]}}}]})";
  mc::tokenizer::BuiltTokenizer c = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(piece_json(clamped))));
  ASSERT_TRUE(c.tokenizer);
  // The same special stands on both sides of the text, so the converted ids appear in the prefix
  // and again in the suffix.
  EXPECT_EQ(c.tokenizer->template_prefix, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(c.tokenizer->template_suffix, (std::vector<uint32_t>{0, 2}));
}

TEST(HfBpeJson, IdTableRules) {
  // "d" and "e" share id 266: the one first in the file keeps the text, both
  // still encode to it. "a" given twice keeps its later id. A merge whose
  // result is not in the vocabulary is skipped and the next keeps its own
  // position as its rank.
  std::string text = replaced(piece_json(), R"(,"<0xZZ>":265)", R"(,"<0xZZ>":265,"d":266,"e":266,"dd":267,"de":268)");
  // The merge x y stays in the list only to take up position 0. That leaves d e with rank 1 and a
  // b with rank 2, which the checks at the end depend on.
  text = replaced(text, R"("merges":["a b")", R"("merges":["x y","d e","a b")");
  // Id 260 already belongs to the vocabulary, while 269 is free and claimed by two added tokens.
  // This separates the rule for a taken id from the rule between added tokens.
  text = replaced(text, R"("added_tokens":[)",
                  R"("added_tokens":[{"id":260,"content":"<at260>"},{"id":269,"content":"<a>"},{"id":269,"content":"<b>"},)");
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(text)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  EXPECT_EQ(t.id_bytes[266], "d");
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "e", false), (std::vector<uint32_t>{266}));
  EXPECT_EQ(t.id_bytes[260], "a");  // the vocabulary keeps its text ...
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "<at260>", false), (std::vector<uint32_t>{260}));  // ... the added token still matches
  EXPECT_EQ(t.id_bytes[269], "<a>");  // the first added token of a free id wins
  auto de = mc::tokenizer::merge_lookup(t, 266, 266);
  ASSERT_TRUE(de);  // "d e" at position 1: both pieces map to 266
  EXPECT_EQ(de->rank, 1u);
  // The merge's result comes from the text of its own line, d followed by e. Joining the stored
  // texts of the two ids would give dd, which is id 267, so this tells the two ways apart.
  EXPECT_EQ(de->merged, 268u);
  auto ab = mc::tokenizer::merge_lookup(t, 260, 261);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->rank, 2u);
}

TEST(HfBpePiece, AddedTokensDecodeToTheirOwnText) {
  // x▁y and <0x41> are added tokens of their own ids; <0x41> is also the
  // vocabulary's byte token of A, ▁ab a vocabulary token.
  const std::string json = replaced(piece_json(), R"("added_tokens":[)",
                                    R"("added_tokens":[{"id":271,"content":"x▁y"},{"id":272,"content":"<0x41>"},)");
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(json)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  // Ids 271 and 272 keep their text as written: the ▁ does not become a space and <0x41> does not
  // become A. The vocabulary's entries beside them do get both conversions.
  const std::pair<uint32_t, std::string> pieces[] = {
      {271, "x\xe2\x96\x81y"}, {272, "<0x41>"}, {3 + 0x41, "A"}, {263, " ab"}, {1, "<s>"}};
  for (const auto& [id, bytes] : pieces) EXPECT_EQ(decode(t, {id}), bytes) << id;
  const std::string text = "<0x41>x\xe2\x96\x81y ab";
  // Added tokens are looked for before spaces are replaced and bytes fall back, so both are found
  // whole and only the rest, a space and ab, is merged into 263.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, text, false), (std::vector<uint32_t>{272, 271, 263}));
  EXPECT_EQ(decode(t, mc::tokenizer::bpe_encode(t, text, false)), text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encode and decode on the real vocabularies over large real texts.

namespace invariants {

// The long samples are licence texts installed on the system, so the tests need those files. An
// unreadable one is reported here, since an empty text would pass the later checks without testing
// anything.
std::vector<std::string> sample_texts() {
  std::vector<std::string> texts;
  for (const char* name : {"Apache-2.0", "Artistic", "BSD", "CC0-1.0", "GFDL-1.3", "GPL-2", "GPL-3", "LGPL-2.1",
                           "MPL-2.0"}) {
    std::string text = read_file(std::string("/usr/share/common-licenses/") + name);
    EXPECT_FALSE(text.empty()) << name;
    texts.push_back(std::move(text));
  }
  // Mixed scripts, with parts that NFC changes, such as an e followed by a combining accent and
  // Hangul written as separate letters. It also has joined emoji, CRLF line ends, runs of spaces,
  // a byte order mark and wide spaces, which strain the splitting rules.
  texts.push_back(
      "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen! Caf\x65\xcc\x81 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e, na\xc3\xafve "
      "co\xc3\xb6perate.\n\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 \xce\xba\xcf\x8c\xcf\x83"
      "\xce\xbc\xce\xb5 \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80\n"
      "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab"
      "\xe3\x81\xa1\xe3\x81\xaf\xe4\xb8\x96\xe7\x95\x8c \xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xea\xb8\x80 "
      "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5"
      "\x87\t\t I'm sure you'LL see it's 2024-12-26 at 10:45:00.\r\n\r\n"
      "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x87\xa9\xf0\x9f\x87"
      "\xaa \xe2\x88\x80x\xe2\x88\x88\xe2\x84\x9d: x\xc2\xb2 \xe2\x89\xa5 0   \n    indented();\n\xef\xbb\xbf"
      "\xe2\x80\x83\xe3\x80\x80" "end  ");
  return texts;
}

std::string nfc_of(std::string_view text) {
  std::string buffer;
  // The result is copied into a string of its own before the local buffer goes away, so it does
  // not matter where the normalizer left it.
  return std::string(mc::tokenizer::nfc(text, buffer));
}

// The ids of one piece by the plain rule, from its bytes.
std::vector<uint32_t> reference_piece(const mc::tokenizer::BpeTokenizer& t, std::string_view piece) {
  std::vector<uint32_t> ids;
  // The cast matters for bytes from 0x80 up: where char is signed, they would otherwise become
  // negative indexes.
  for (char c : piece) ids.push_back(t.byte_ids[static_cast<uint8_t>(c)]);
  return reference_merge(t, ids);
}

// The plain rule is quadratic; longer pieces are checked by the adjacency
// property alone.
constexpr size_t kReferenceMax = 512;

TEST_F(QwenAcceptance, EncodeMatchesThePlainRulePieceByPiece) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(*text_)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  for (const std::string& text : sample_texts()) {
    const std::vector<uint32_t> ids = mc::tokenizer::bpe_encode(t, text, false);
    // decode(encode(t)) is the NFC of t.
    EXPECT_EQ(decode(t, ids), nfc_of(text));
    // The pieces are cut from the normalized text, because that is the text the ids spell. Offsets
    // into the original would drift wherever NFC changed the length.
    const std::string normalized = nfc_of(text);
    size_t at = 0;
    for (const mc::tokenizer::ByteRange& r : mc::tokenizer::split_pieces(normalized, t.split)) {
      const std::string_view piece = std::string_view(normalized).substr(r.begin, r.end - r.begin);
      // The ids of this piece are those whose bytes spell it.
      std::string spelled;
      // Ids are taken until their bytes reach the piece's length. An id that crossed into the next
      // piece would make the spelling too long, and the comparison below would fail; this is how
      // the test shows that no merge crosses a piece.
      size_t end = at;
      while (end < ids.size() && spelled.size() < piece.size()) mc::tokenizer::bpe_piece_bytes(t, ids[end++], spelled);
      ASSERT_EQ(spelled, piece) << "piece at byte " << r.begin;
      const std::vector<uint32_t> got(ids.begin() + static_cast<long>(at), ids.begin() + static_cast<long>(end));
      // No neighbouring pair may still have a merge. This costs one lookup per pair, so it can run
      // on pieces of any length, but by itself it does not show that the merges were made in the
      // right order.
      for (size_t k = 0; k + 1 < got.size(); ++k) {
        EXPECT_FALSE(mc::tokenizer::merge_lookup(t, got[k], got[k + 1])) << "a mergeable pair left in " << piece;
      }
      if (piece.size() <= kReferenceMax) {
        EXPECT_EQ(got, reference_piece(t, piece)) << piece;
      }
      at = end;
    }
    // With each piece accounted for, no ids may be left over.
    EXPECT_EQ(at, ids.size());
  }
}

TEST_F(QwenAcceptance, AddedTokensAreMatchedInTheRawText) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(*text_)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  // The text ends with an unfinished token, which must be encoded as ordinary text. That is why
  // exactly one end token is counted while the whole text still decodes unchanged.
  const std::vector<uint32_t> ids = mc::tokenizer::bpe_encode(t, "<|im_start|>user\nHi<|im_end|><|im_end", false);
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(ids.front(), 151644u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 151645u), 1);
  EXPECT_EQ(decode(t, ids), "<|im_start|>user\nHi<|im_end|><|im_end");
  // Inside a word too: the split does not see the token.
  const std::vector<uint32_t> inside = mc::tokenizer::bpe_encode(t, "ab<think>cd", false);
  EXPECT_NE(std::find(inside.begin(), inside.end(), 151667u), inside.end());
}

TEST_F(QwenAcceptance, AddedTokensDecodeToTheirOwnText) {
  // The ï in this name is also how the alphabet writes the byte 0xEF. If the added token were
  // decoded through the alphabet, the two bytes of that character would shrink to one.
  const std::string naive = "<|na\xc3\xafve|>";  // U+00EF: the alphabet's byte 0xEF
  const std::string json = replaced(*text_, R"("added_tokens": [)",
                                    R"("added_tokens": [{"id": 151669, "content": ")" + naive + R"(", "normalized": false},)");
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(json)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  EXPECT_EQ(decode(t, {151669}), naive);
  EXPECT_EQ(decode(t, {151645}), "<|im_end|>");
  // The same word follows as ordinary text, so one string holds an ï that goes through the
  // alphabet and one that must not.
  const std::string text = "x" + naive + "na\xc3\xafve<|im_end|>";
  const std::vector<uint32_t> ids = mc::tokenizer::bpe_encode(t, text, false);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 151669u), 1);
  EXPECT_EQ(decode(t, ids), text);
}

// An added token of 10,000 "a" and a "b" beside 400,000 "a": a scan that
// followed the token from every start would take 4 billion steps.
TEST_F(QwenAcceptance, ALongAddedTokenCostsOneStepPerByte) {
  const std::string token = std::string(10'000, 'a') + "b";
  const std::string json = replaced(*text_, R"("added_tokens": [)",
                                    R"("added_tokens": [{"id": 151669, "content": ")" + token + R"(", "normalized": false},)");
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(json)));
  // The same file without the long token gives the expected ids, since a token that never matches
  // must not change anything.
  mc::tokenizer::BuiltTokenizer plain = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(*text_)));
  ASSERT_TRUE(b.tokenizer && plain.tokenizer);
  const std::string run(400'000, 'a');
  // The run has no b, so the token nearly matches from a great many starts and never completes.
  EXPECT_EQ(mc::tokenizer::bpe_encode(*b.tokenizer, run, false), mc::tokenizer::bpe_encode(*plain.tokenizer, run, false));
  // With a b at the end, the token takes the last 10,000 letters. The 390,000 before it are
  // encoded as though they stood alone.
  std::vector<uint32_t> expected = mc::tokenizer::bpe_encode(*plain.tokenizer, std::string(390'000, 'a'), false);
  expected.push_back(151669);
  EXPECT_EQ(mc::tokenizer::bpe_encode(*b.tokenizer, run + "b", false), expected);
}

// Holds one tokenizer built from a tiktoken file and shared by the suite. The tests only read it,
// apart from the per-thread memory of encoded pieces that some of them check.
class Cl100k : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string text = fixture("cl100k_base.tiktoken");
    std::vector<mc::tokenizer::TiktokenSpecial> specials;
    // The loop gives 21 special tokens after the ordinary ids, which end at 100255. The entry at
    // index 1 has id 100257 and gets its real name on the next line.
    for (uint32_t id = 100256; id <= 100276; ++id) specials.push_back({"<|reserved_" + std::to_string(id) + "|>", id});
    specials[1].name = "<|endoftext|>";
    mc::json::Fallible<mc::tokenizer::BuiltTokenizer> r = mc::tokenizer::tiktoken_read(bytes_of(text), specials);
    ASSERT_TRUE(r.ok()) << r.error();
    // Ownership passes from the result to the static pointer, and the suite's teardown deletes it.
    // If loading fails, the assertion above returns first and the pointer stays null.
    tok_ = r.value().tokenizer.release();
  }
  static void TearDownTestSuite() { delete tok_; }
  static mc::tokenizer::BpeTokenizer* tok_;
};
mc::tokenizer::BpeTokenizer* Cl100k::tok_ = nullptr;

// The ids cl100k gives a text, by the plain rule piece by piece.
std::vector<uint32_t> cl100k_reference(const mc::tokenizer::BpeTokenizer& t, const std::string& text) {
  // The text is split as given, without NFC.
  std::vector<uint32_t> expected;
  for (const mc::tokenizer::ByteRange& r : mc::tokenizer::split_pieces(text, mc::tokenizer::SplitKind::split_kimi)) {
    const std::string_view piece = std::string_view(text).substr(r.begin, r.end - r.begin);
    std::string alpha;
    // The lookup is by alphabet spelling, so the piece's raw bytes have to be converted first; a
    // piece that begins with a space would otherwise never be found.
    mc::tokenizer::byte_level_encode(piece, alpha);
    if (auto whole = mc::tokenizer::token_id_of(t, alpha)) {
      expected.push_back(*whole);  // a piece that is itself a token is one id
    } else {
      // Merging is only needed when the piece as a whole is not a token.
      const std::vector<uint32_t> ids_of = reference_piece(t, piece);
      expected.insert(expected.end(), ids_of.begin(), ids_of.end());
    }
  }
  return expected;
}

TEST_F(Cl100k, EncodeMatchesThePlainRuleAndDecodesToTheText) {
  const mc::tokenizer::BpeTokenizer& t = *tok_;
  // There are 100256 ordinary tokens and 21 specials.
  EXPECT_EQ(t.id_count(), 100277u);
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "hello world", false), (std::vector<uint32_t>{15339, 1917}));
  for (const std::string& text : sample_texts()) {
    // The flag asks for the template, but the ids still equal the reference, so a tokenizer read
    // from a tiktoken file adds nothing around the text.
    const std::vector<uint32_t> ids = mc::tokenizer::bpe_encode(t, text, true);
    EXPECT_EQ(decode(t, ids), text);  // no normalization
    EXPECT_EQ(ids, cl100k_reference(t, text));
  }
  // Specials are found anywhere in the text.
  const std::vector<uint32_t> with_special = mc::tokenizer::bpe_encode(t, "x<|endoftext|>y", false);
  EXPECT_EQ(with_special.size(), 3u);
  EXPECT_EQ(with_special[1], 100257u);
}

TEST_F(Cl100k, LongRunsAreSlicedBeforeSplitting) {
  const mc::tokenizer::BpeTokenizer& t = *tok_;
  // 60,000 letters: slices of 25,000, 25,000 and 10,000, each encoded alone.
  const std::vector<uint32_t> whole = mc::tokenizer::bpe_encode(t, std::string(60'000, 'a'), false);
  std::vector<uint32_t> sliced = mc::tokenizer::bpe_encode(t, std::string(25'000, 'a'), false);
  const std::vector<uint32_t> again = sliced;
  // The second slice has the same content as the first, so its ids are repeated. They are copied
  // first because a vector cannot be given its own range to insert.
  sliced.insert(sliced.end(), again.begin(), again.end());
  const std::vector<uint32_t> rest = mc::tokenizer::bpe_encode(t, std::string(10'000, 'a'), false);
  sliced.insert(sliced.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, sliced);
  EXPECT_EQ(decode(t, whole), std::string(60'000, 'a'));
  // A special is not found across a slice boundary.
  const std::string cut = std::string(24'998, 'a') + "<|endoftext|>";
  const std::vector<uint32_t> ids = mc::tokenizer::bpe_encode(t, cut, false);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 100257u), 0);
  EXPECT_EQ(decode(t, ids), cut);
}


// The same through the long-text slices: the special is never whole inside
// one, and the ids are those of the plain vocabulary.
TEST_F(Cl100k, ALongSpecialCostsOneStepPerByte) {
  const std::string text = fixture("cl100k_base.tiktoken");
  mc::json::Fallible<mc::tokenizer::BuiltTokenizer> r = mc::tokenizer::tiktoken_read(bytes_of(text), {{std::string(10'000, 'a') + "b", 100256}});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string run(400'000, 'a');
  // The specials of the two tokenizers differ, but neither set occurs in a run of one letter, so
  // the ids must be the same.
  EXPECT_EQ(mc::tokenizer::bpe_encode(*r.value().tokenizer, run, false), mc::tokenizer::bpe_encode(*tok_, run, false));
}

TEST_F(Cl100k, MergeOfTwoTokensIsTheTokenOfTheirJoinedText) {
  const mc::tokenizer::BpeTokenizer& t = *tok_;
  // Every cut of every token into two tokens is a merge ranked by the whole.
  size_t cuts = 0;
  for (uint32_t id = 0; id < 100256; ++id) {
    const std::string& whole = t.id_bytes[id];
    for (size_t cut = 1; cut < whole.size(); ++cut) {
      // Positions inside a multi-byte character of the alphabet spelling are skipped, since a cut
      // there would split one byte of the token in two.
      if ((uint8_t(whole[cut]) & 0xC0) == 0x80) continue;
      const auto l = mc::tokenizer::token_id_of(t, whole.substr(0, cut)), r = mc::tokenizer::token_id_of(t, whole.substr(cut));
      if (!l || !r) continue;
      ++cuts;
      const auto m = mc::tokenizer::merge_lookup(t, *l, *r);
      ASSERT_TRUE(m) << whole << " at " << cut;
      // In this vocabulary a token's id is also its rank, so the merge's rank and its result are
      // the same number.
      EXPECT_EQ(m->rank, id);
      EXPECT_EQ(m->merged, id);
    }
  }
  // Makes sure that the loop really tested something, because cuts whose halves are not both
  // tokens are passed over.
  EXPECT_GT(cuts, 100'000u);
  // Pairs taken at random: a merge exactly when the joined text is a token.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int k = 0; k < 200'000; ++k) {
    // The multiplication wraps modulo 2^64, which is well defined for unsigned numbers, and the
    // fixed start makes the pairs the same on every run. The two ids are taken from different bits
    // of x. On even k the first one, and on multiples of 3 the second one, is limited to the
    // lowest 2000 ids.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Short tokens join into tokens often enough to test both answers.
    const uint32_t a = uint32_t(x >> 33) % (k % 2 ? 100256 : 2000), b = uint32_t(x >> 13) % (k % 3 ? 100256 : 2000);
    const auto joined = mc::tokenizer::token_id_of(t, t.id_bytes[a] + t.id_bytes[b]);
    const auto m = mc::tokenizer::merge_lookup(t, a, b);
    // Both directions are checked: a joined token without a merge fails, and so does a merge
    // without a joined token.
    ASSERT_EQ(m.has_value(), joined.has_value()) << a << " " << b;
    if (m) {
      EXPECT_EQ(m->merged, *joined);
    }
  }
  // A special's text joins with another text only by the plain lookup.
  EXPECT_FALSE(mc::tokenizer::merge_lookup(t, 100257, 0));
}

// Encoded pieces are remembered per thread; what is remembered must never
// change an answer: not for repeated pieces, not when the memory fills up and
// starts afresh, not when two tokenizers take turns on one thread.
TEST_F(Cl100k, RememberedPiecesChangeNoAnswer) {
  const mc::tokenizer::BpeTokenizer& t = *tok_;
  // 30,000 different words, twice over, more than the memory holds.
  std::string text;
  for (int round = 0; round < 2; ++round) {
    // 7919 shares no factor with 30,000, so the products give each number below 30,000 once per
    // round, in a scattered order. The second round meets the same words again after many others
    // have passed through.
    for (int w = 0; w < 30'000; ++w) text += " w" + std::to_string(w * 7919 % 30'000) + "q" + char('a' + w % 26);
  }
  const std::vector<uint32_t> expected = cl100k_reference(t, text);
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, text, false), expected);
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, text, false), expected);  // warm

  const std::string other = read_file("/usr/share/common-licenses/GPL-3");
  mc::json::Fallible<mc::tokenizer::BuiltTokenizer> q = mc::tokenizer::tokenizer_from_json(bytes_of(fixture("qwen3_tokenizer.json")));
  ASSERT_TRUE(q.ok()) << q.error();
  const mc::tokenizer::BpeTokenizer& qwen = *q.value().tokenizer;
  std::vector<uint32_t> qwen_fresh, cl_fresh;
  // A new thread begins with no remembered pieces, so its answers do not depend on what this test
  // has already encoded. It is joined at once, so the two results are complete before they are
  // read.
  std::thread([&] {
    qwen_fresh = mc::tokenizer::bpe_encode(qwen, other, false);
    cl_fresh = mc::tokenizer::bpe_encode(t, other, false);
  }).join();
  for (int k = 0; k < 3; ++k) {
    // Taking turns on one thread would show an answer remembered for one tokenizer being handed to
    // the other.
    EXPECT_EQ(mc::tokenizer::bpe_encode(qwen, other, false), qwen_fresh);
    EXPECT_EQ(mc::tokenizer::bpe_encode(t, other, false), cl_fresh);
  }
  EXPECT_EQ(cl_fresh, cl100k_reference(t, other));
  // If both vocabularies gave the same ids, the turns above could not reveal a mix-up.
  EXPECT_NE(qwen_fresh, cl_fresh);
}

// Remembered pieces are told apart by every byte and by their length: words
// of 1 to 40 letters that differ in one place only, and the same with a
// zero byte, each met twice.
TEST_F(Cl100k, RememberedPiecesDifferingInOneByteStayApart) {
  const mc::tokenizer::BpeTokenizer& t = *tok_;
  std::string text;
  for (char odd : {'y', '\0'}) {
    // A word of n letters has n places to change, so lengths 1 to 40 give 820 words for each odd
    // character. Each is written once after a space and once after a comma.
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string word(len, 'x');
        // A zero byte is ordinary content here because std::string carries its length; code that
        // stopped at it would confuse these words.
        word[at] = odd;
        text += " " + word + "," + word;
      }
    }
  }
  const std::vector<uint32_t> expected = cl100k_reference(t, text);
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, text, false), expected);
  // The second call finds pieces remembered from the first and must give the same ids.
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, text, false), expected);
}

// Short words merge by a scan, long ones through the heap; both follow the
// plain rule on either side of the switch.
TEST_F(QwenAcceptance, WordsAroundTheMergeSwitchFollowThePlainRule) {
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tokenizer_from_json(bytes_of(*text_)));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  uint64_t x = 12345;
  // The lengths run from 2 to 80 to lie on both sides of the switch. If the switch moves beyond
  // 80, this range has to grow with it.
  for (size_t len = 2; len <= 80; ++len) {
    for (int k = 0; k < 8; ++k) {
      std::string word;
      for (size_t i = 0; i < len; ++i) {
        // The letter is chosen from the high bits, since the low bits of this kind of generator
        // repeat after short periods. The first four words of each length use seven letters and
        // the other four only a and e.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // A few letters, so that merges chain and ranks tie.
        word += "aeinrst"[(x >> 40) % (k < 4 ? 7 : 2)];
      }
      // A word of letters only is one piece, so the plain rule can be applied to it whole, without
      // splitting first.
      EXPECT_EQ(mc::tokenizer::bpe_encode(t, word, false), reference_piece(t, word)) << word;
    }
  }
}

}  // namespace invariants
