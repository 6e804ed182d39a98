// The safetensors header parse and the JSON reader below it, on byte
// strings: the texts of refusals a file cannot reach through a directory
// listing, the first occurrence of a member, and the dtype tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvane_engine/src/ingest/model/header_json.hpp"
#include "orvane_engine/src/ingest/line_pack.hpp"
#include "orvane_engine/src/ingest/model/safetensors_header.hpp"
#include "orvane_engine/src/ingest/stream/stripe.hpp"

namespace orvane_engine::ingest {
namespace {

// The length prefix is passed apart from the text so that a test can declare a length the buffer
// doesn't hold. The eight bytes are copied in the host's byte order.
std::string framed(const std::string& json, uint64_t n) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &n, 8);
  return s + json;
}

TEST(SafetensorsParse, ShortBuffersAreRefusedByTheirLength) {
  EXPECT_EQ(safetensors_header_parse("1234567").error(), "safetensors: <8 bytes");
  // The need is 8 prefix bytes plus the declared 10, so 18, while the buffer holds 8 plus the 2 of
  // "{}", so 10.
  EXPECT_EQ(safetensors_header_parse(framed("{}", 10)).error(), "safetensors: need 18 header bytes, have 10");
  // Adding 8 to the largest u64 wraps to 7, which this 8-byte buffer would satisfy, so the sum
  // needs a refusal of its own.
  EXPECT_EQ(safetensors_header_parse(framed("", ~uint64_t{0})).error(), "safetensors: header_len overflow");
}

TEST(SafetensorsParse, FirstOccurrenceCountsAndOrderIsKept) {
  // "First occurrence" holds for members inside one entry: the later shape [9] loses to [2,3]. A
  // repeated tensor name is not merged, so both "b" entries stay, and with "a" between them and
  // the metadata dropped the count is 3.
  const std::string json =
      R"({"b":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12],"shape":[9]},"__metadata__":1,)"
      R"("a":{"dtype":"U8","shape":[18446744073709551615],"data_offsets":[12,12]},"b":{"dtype":"I8","shape":[],"data_offsets":[1,2]}})";
  auto t = safetensors_header_parse(framed(json, json.size()));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_EQ(t.value().size(), 3u);
  EXPECT_EQ(t.value()[0].name, "b");
  EXPECT_EQ(t.value()[0].shape, (std::vector<uint64_t>{2, 3}));
  // The dimension is the largest u64 over an empty byte range. The parse keeps both as written and
  // does not check the shape against the range.
  EXPECT_EQ(t.value()[1].shape, (std::vector<uint64_t>{~uint64_t{0}}));
  EXPECT_EQ(t.value()[1].begin, t.value()[1].end);
  EXPECT_EQ(t.value()[2].dtype, "I8");
}

// The entries are taken one at a time: the JSON's own faults still come
// before a bad entry, a bad entry before a good one after it, and metadata
// of any shape is read through.
TEST(SafetensorsParse, RefusalsKeepTheirOrderWhenEntriesAreTakenOneByOne) {
  const std::string good = R"("t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]})";
  // Offsets in refusals count from the start of the JSON, not of the frame: the opening with "a"
  // takes 19 bytes, the good entry 51 and the brace 1, so after a space the stray x stands at 72.
  // In the fourth case substr(4) cuts the key and its colon, leaving a valid array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":{"shape":[1]},"b":[1 2]})", "expected ',' or ']' got 0x32"},
      {R"({"a":{"shape":[1]},)" + good + "} x", "trailing bytes after JSON at 72"},
      {R"({"a":{"shape":[1]},)" + good + "}", "tensor a: missing dtype"},
      {"[" + good.substr(4) + "]", "safetensors: header is not a JSON object"},
      {" 7", "safetensors: header is not a JSON object"},
  };
  for (const auto& [json, want] : cases) {
    auto t = safetensors_header_parse(framed(json, json.size()));
    ASSERT_FALSE(t.ok()) << json;
    EXPECT_EQ(t.error(), want) << json;
  }
  const std::string meta = R"({"__metadata__":{"x":[[1,{"y":[null,true]}],"z"]},)" + good + "}";
  auto t = safetensors_header_parse(framed(meta, meta.size()));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_EQ(t.value().size(), 1u);
  EXPECT_EQ(t.value()[0].name, "t");
}

TEST(HeaderJson, NumbersAtTheEdgesOfI128) {
  // The negative side reaches one further than the positive, so the same digits ending in 728 pass
  // with a minus and overflow without it. Leading zeros are accepted, though standard JSON forbids
  // them.
  for (auto [text, ok] : {std::pair{"170141183460469231731687303715884105727", true},
                          std::pair{"-170141183460469231731687303715884105728", true},
                          std::pair{"170141183460469231731687303715884105728", false},
                          std::pair{"-170141183460469231731687303715884105729", false},
                          std::pair{"000012", true}}) {
    size_t at = 0;
    auto v = json_parse_value(text, &at);
    EXPECT_EQ(v.ok(), ok) << text;
    if (!ok) {
      EXPECT_EQ(v.error(), "integer overflow (>i128)");
    }
  }
  size_t at = 0;
  auto f = json_parse_value("-2.5e1", &at);
  ASSERT_TRUE(f.ok());
  // A fraction or exponent makes the value a double, and -25 is exactly representable, so plain
  // equality is enough.
  EXPECT_EQ(std::get<double>(f.value().v), -25.0);
  at = 0;
  EXPECT_EQ(json_parse_value("  ", &at).error(), "unexpected end of JSON");
  at = 0;
  EXPECT_EQ(json_parse_value("@", &at).error(), "unexpected byte 0x40 at 0");
}

TEST(HeaderJson, StringEscapes) {
  size_t at = 0;
  auto v = json_parse_value(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uDC00")", &at);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v.value().string(), "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST(Dtypes, CodesAndElementSizes) {
  const char* names[] = {"F64", "F32", "F16", "BF16", "I64", "U64", "I32", "U32",
                         "I16", "U16", "I8",  "U8",  "BOOL", "F8_E4M3", "F8_E5M2"};
  const uint64_t sizes[] = {8, 4, 2, 2, 8, 8, 4, 4, 2, 2, 1, 1, 1, 1, 1};
  // A code is the name's position plus one, which leaves 0 for names that are not known.
  // Reordering the names changes the codes expected here.
  for (uint32_t i = 0; i < 15; ++i) {
    EXPECT_EQ(dtype_code_of(names[i]), i + 1) << names[i];
    EXPECT_EQ(dtype_element_size(names[i]), sizes[i]) << names[i];
  }
  EXPECT_EQ(dtype_code_of("bf16"), 0u);
  EXPECT_EQ(dtype_code_of("F8_E8M0"), 0u);
  EXPECT_FALSE(dtype_element_size("F8_E8M0").has_value());
}

TEST(Stripes, TheDiagonalRuleAndItsPanics) {
  // Lead 3, group 2, four stripes: ordinals 0..6.
  const uint64_t want[] = {0, 1, 2, 0, 1, 1, 2};
  // Past the lead, each group starts one stripe later than the one before: ordinals 3 and 4 go to
  // stripes 0 and 1, 5 and 6 to 1 and 2.
  for (uint64_t o = 0; o < 7; ++o) EXPECT_EQ(stripe_of(o, 3, 2, 4), want[o]) << o;
  // Here 19 ordinals lie past the lead, so group 2, position 3: 2 + 3 = 5, which wraps to 1 over
  // four stripes.
  EXPECT_EQ(stripe_of(10 + 8 * 2 + 3, 10, 8, 4), 1u);
  // A group of 0 is harmless with a single stripe or inside the lead; it panics only once an
  // ordinal has to be placed in a group.
  EXPECT_EQ(stripe_of(99, 0, 0, 1), 0u);
  EXPECT_EQ(stripe_of(2, 3, 0, 4), 2u);
  EXPECT_THROW(stripe_of(3, 3, 0, 4), base::Panic);
  int a = 0, b = 0;
  auto slots = store_slots<int>({{1, &a}, {1, &b}}, 3);
  // When a slot is named twice the later pointer wins, and a slot below it that nobody named stays
  // null.
  EXPECT_EQ(slots, (std::vector<int*>{nullptr, &b}));
  EXPECT_THROW(store_slots<int>({{3, &a}}, 3), base::Panic);
  // The table ends at the last named slot, whatever the stripe count.
  EXPECT_TRUE(store_slots<int>({}, uint64_t{1} << 62).empty());
  EXPECT_EQ(store_slots<int>({{2, &a}}, uint64_t{1} << 62), (std::vector<int*>{nullptr, nullptr, &a}));
}

TEST(LinePack, LineFeedsCountedAcrossBlocks) {
  std::string text;
  // The pattern repeats every 21 bytes, so matches drift against block edges of any power-of-two
  // width. Position 0 and multiples of 21 are line feeds, not commas, giving 143 line feeds and
  // 286 commas.
  for (int i = 0; i < 1000; ++i) text += (i % 7 == 0) ? '\n' : (i % 3 == 0 ? ',' : 'x');
  const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const LineCounts c = count_line_feeds(span);
  EXPECT_EQ(c.line_feeds, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_EQ(c.commas, static_cast<uint64_t>(std::count(text.begin(), text.end(), ',')));
  // A megabyte of empty lines asks for one record's room, not 64 MiB.
  const std::string empty(1 << 20, '\n');
  const LinePack p = line_pack({reinterpret_cast<const uint8_t*>(empty.data()), empty.size()}, 0);
  // Empty lines yield no record but still count as consumed, so a caller advancing by this number
  // moves on.
  EXPECT_EQ(p.consumed, empty.size());
  EXPECT_TRUE(p.records.empty());
  EXPECT_LE(p.records.capacity(), 64u);
}

}  // namespace
}  // namespace orvane_engine::ingest
