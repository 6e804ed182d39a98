/*
 * Pins down the JSON reader's behaviour from the outside: the value trees it builds, the exact
 * text and byte position of its refusals, and the forms its values print in. Two small helpers
 * turn a whole-text parse into a string or a value, so many of the tests are tables of input and
 * expected result. Others drive a cursor directly, because where it stops and how deep it thinks
 * it is matter to callers that read value by value. Error texts are compared in full, so rewording
 * a message in the reader breaks these tests.
 */
#include "moe_compute/src/json/json.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>

namespace mc = moe_compute;

namespace {

// Input that parses comes back as its debug text inside "<ok: ...>", so a wrongly accepted
// document shows up as a readable mismatch and error() is asked for only after a refusal.
std::string parse_error(std::string_view text) {
  mc::json::Fallible<mc::json::JsonValue> v = mc::json::json_parse(text);
  return v.ok() ? "<ok: " + mc::json::json_debug_text(v.value()) + ">" : v.error();
}

// A refusal is recorded as a failure but does not stop the test: the caller gets a default value
// and carries on, so one bad parse may bring further mismatches after it.
mc::json::JsonValue parse_ok(std::string_view text) {
  mc::json::Fallible<mc::json::JsonValue> v = mc::json::json_parse(text);
  EXPECT_TRUE(v.ok()) << text << " -> " << (v.ok() ? "" : v.error());
  return v.ok() ? std::move(v.value()) : mc::json::JsonValue{};
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, RefusalsNameTheirBytePosition) {
  const ErrorCase cases[] = {
      {"", "cannot parse float from empty string"},
      {"  ", "cannot parse float from empty string"},
      {"{} x", "json: trailing bytes at 3"},
      {"[1,]", "cannot parse float from empty string"},
      {"{\"a\":1,}", "json: expected '\"' at 7"},
      {"truex", "json: trailing bytes at 4"},
      {"[truex]", "json: expected ']' at 5"},
      {"[1 2]", "json: expected ']' at 3"},
      {"{\"a\" 1}", "json: expected ':' at 5"},
      {"{\"a\":1", "json: expected '}' at 6"},
      {"{1:2}", "json: expected '\"' at 1"},
      {"nul", "json: bad literal at 0"},
      {"[fals]", "json: bad literal at 1"},
      {"\"abc", "json: unterminated string"},
      {"\"a\\q\"", "json: bad escape \\q"},
      {"\"a\\\xe9\"", "json: bad escape \\\xc3\xa9"},
      {"\"a\\", "json: bad escape"},
      {"\"\\u12\" ", "invalid digit found in string"},
      {"\"\\u12", "json: short \\u"},
      {"\"\\uZZZZ\"", "invalid digit found in string"},
      {"\"\\u\xc3\x28zz\"", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\"\\uD800\"", "json: bad code point 0xd800"},
      {"\"\\uDC00\"", "json: bad code point 0xdc00"},
      {"\"\\uD800\\u0041\"", "json: bad code point 0xd800"},
      {"1-2", "invalid float literal"},
      {"1.2.3", "invalid float literal"},
      {"-", "invalid float literal"},
      {"e5", "invalid float literal"},
      {"1e", "invalid float literal"},
      {".", "invalid float literal"},
      {"]", "cannot parse float from empty string"},
      {"x", "cannot parse float from empty string"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(JsonReader, StringsMustBeUtf8WhenTheyClose) {
  // A sequence cut off by the closing quote is "incomplete", but one followed by another content
  // byte is "invalid" with the count of bytes that did fit. The literals are split before "A"
  // because a C++ hex escape would otherwise swallow it as one more digit.
  const ErrorCase cases[] = {
      // Index counted from the first byte of the contents.
      {"\"ab\xc3\x28\"", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\"\xe2\x82" "A\"", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\"\xe2\x82\"", "incomplete utf-8 byte sequence from index 0"},
      {"\"\xf0\x9f\x98" "A\"", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\"\xff\"", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\"\xed\xa0\x80\"", "invalid utf-8 sequence of 1 bytes from index 0"},  // an encoded surrogate
      {"\"\xc0\xaf\"", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"[\"ok\", \"x\xe2\"]", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  // Outside strings the bytes need not be UTF-8: they are only white space
  // or structure, and a stray byte is a number error.
  EXPECT_EQ(parse_error("\xff"), "cannot parse float from empty string");
}

TEST(JsonReader, EscapesAndSurrogatePairs) {
  // The pair d83d de00 combines as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes four
  // bytes in UTF-8. The raw literal leaves the backslashes for the reader to decode.
  mc::json::JsonValue v = parse_ok(R"("\ud83d\ude00 \u00e9\u0041\"\\\/\b\f\n\r\t")");
  EXPECT_EQ(v.str, "\xf0\x9f\x98\x80 \xc3\xa9" "A\"\\/\b\f\n\r\t");
  // Raw control bytes are kept as they are.
  EXPECT_EQ(parse_ok("\"a\tb\x01\"").str, "a\tb\x01");
  // The highest pair there is gives 0x10ffff, the last code point.
  EXPECT_EQ(parse_ok(R"("\uDBFF\uDFFF")").str, "\xf4\x8f\xbf\xbf");
}

TEST(JsonReader, NumbersAreLenientDoubles) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {{"0", 0.0},   {"01", 1.0},       {"+1", 1.0},       {".5", 0.5},   {"1.", 1.0},
                        {"-2.5e3", -2500.0}, {"1E-2", 0.01}, {"1e+2", 100.0}, {"0.1", 0.1},
                        {"4294967295", 4294967295.0}, {"1e-400", 0.0},
                        {"123456789012345678901234567890", 1.2345678901234568e29}};
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).num, c.value) << c.text;
  // Too large a number is not refused but becomes infinity, so code that needs a finite value has
  // to check for it.
  EXPECT_EQ(parse_ok("1e400").num, std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_ok("-1e400").num, -std::numeric_limits<double>::infinity());
  // Here the digits pull against the exponent, yet the results are still out of range: 1e394 is
  // above the largest double, about 1.8e308, and 1e-395 is below the smallest, about 4.9e-324.
  EXPECT_EQ(parse_ok("0.000001e400").num, std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_ok("100000e-400").num, 0.0);
  const double neg_zero = parse_ok("-0").num;
  EXPECT_EQ(neg_zero, 0.0);
  // Negative zero compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(neg_zero));
}

TEST(JsonReader, LiteralsAndTrees) {
  mc::json::JsonValue v = parse_ok(R"( {"a": [true, false, null, 1], "b": {"c": "d"}, "a": 2} )");
  ASSERT_TRUE(v.is(mc::json::JsonKind::Obj));
  // Both "a" entries stay in the object, in the order read; a repeated key neither replaces the
  // earlier one nor is refused.
  ASSERT_EQ(v.obj.size(), 3u);
  const mc::json::JsonValue& a = mc::json::json_get(v, "a");  // the first of a repeated key
  ASSERT_TRUE(a.is(mc::json::JsonKind::Arr));
  EXPECT_EQ(mc::json::json_debug_text(a), "Arr([Bool(true), Bool(false), Null, Num(1.0)])");
  EXPECT_TRUE(mc::json::json_get(mc::json::json_get(v, "b"), "c").is_str("d"));
  EXPECT_TRUE(mc::json::json_get(v, "missing").is(mc::json::JsonKind::Null));
  EXPECT_TRUE(mc::json::json_get(a, "x").is(mc::json::JsonKind::Null));  // lookup on a non-object
  // A bare literal leaves the byte after it to its caller.
  mc::json::JsonCursor cur(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("nullx"), 5));
  // Contrast json_parse, which refuses "truex" for its trailing byte: reading a single value stops
  // after the fourth byte and reports success.
  ASSERT_TRUE(mc::json::json_parse_value(cur).ok());
  EXPECT_EQ(cur.pos, 4u);
}

TEST(JsonReader, EqualityIsDeepAndOrdered) {
  EXPECT_TRUE(mc::json::json_equal(parse_ok(R"({"a":[1,{"b":null}]})"), parse_ok(R"({ "a" : [ 1.0 , { "b" : null } ] })")));
  // Objects are compared entry by entry in stored order, so the same members in another order are
  // unequal.
  EXPECT_FALSE(mc::json::json_equal(parse_ok(R"({"a":1,"b":2})"), parse_ok(R"({"b":2,"a":1})")));
  EXPECT_FALSE(mc::json::json_equal(parse_ok("[1]"), parse_ok("[1,1]")));
  EXPECT_FALSE(mc::json::json_equal(parse_ok("1"), parse_ok("\"1\"")));
  // Equal as numbers, although their debug texts differ in the sign.
  EXPECT_TRUE(mc::json::json_equal(parse_ok("0"), parse_ok("-0")));
}

TEST(JsonReader, DebugTextForms) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The number rows sit around the switch to exponent form: 9999999999999998 and 0.0001 are still
  // written out, 1e16 and 0.000015 are not. In strings, control and invisible characters are
  // escaped while a printable é stays as it is.
  const Case cases[] = {
      {"null", "Null"},
      {"1", "Num(1.0)"},
      {"-0", "Num(-0.0)"},
      {"0.1", "Num(0.1)"},
      {"1e16", "Num(1e16)"},
      {"9999999999999998", "Num(9999999999999998.0)"},
      {"0.000015", "Num(1.5e-5)"},
      {"0.0001", "Num(0.0001)"},
      {"-2.5e300", "Num(-2.5e300)"},
      {"1e400", "Num(inf)"},
      {R"({"type":"NFC"})", R"(Obj([("type", Str("NFC"))]))"},
      {R"("q\"b\\t\tr\rn\nz\u0000c\u0001é\u200b")", R"(Str("q\"b\\t\tr\rn\nz\0c\u{1}é\u{200b}"))"},
      {"[]", "Arr([])"},
      {"{}", "Obj([])"},
  };
  for (const Case& c : cases) EXPECT_EQ(mc::json::json_debug_text(parse_ok(c.json)), c.text) << c.json;
  EXPECT_EQ(mc::json::optional_quoted_text(std::nullopt), "None");
  EXPECT_EQ(mc::json::optional_quoted_text(std::string("a b")), "Some(\"a b\")");
  EXPECT_EQ(mc::json::float_text(1.0f), "1.0");
  // The shortest digits are chosen for a float; widened to double first, the same value would
  // print as 0.10000000149011612.
  EXPECT_EQ(mc::json::float_text(0.1f), "0.1");
  EXPECT_EQ(mc::json::float_text(2.5e-5f), "2.5e-5");
  EXPECT_EQ(mc::json::float_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(mc::json::float_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(mc::json::plain_decimal_text(1.5), "1.5");
  EXPECT_EQ(mc::json::plain_decimal_text(-3.0), "-3");
  EXPECT_EQ(mc::json::plain_decimal_text(4294967296.0), "4294967296");
  // No exponent at any of these sizes, and 1e20 is beyond a 64-bit integer, so going through one
  // would lose it.
  EXPECT_EQ(mc::json::plain_decimal_text(1e20), "100000000000000000000");
}

TEST(JsonReader, NestingIsBounded) {
  // At the bound the document reads; one level more is refused at the bracket
  // that opens it, long before the stack could run out.
  const std::string at_bound = std::string(mc::json::kJsonMaxDepth, '[') + std::string(mc::json::kJsonMaxDepth, ']');
  EXPECT_TRUE(mc::json::json_parse(at_bound).ok());
  // The brackets fill positions 0 to 127, so the '{' at 128 opens the level too many. Objects and
  // arrays share one count.
  const std::string deeper = std::string(mc::json::kJsonMaxDepth, '[') + "{\"a\":" + std::string(mc::json::kJsonMaxDepth, ']');
  EXPECT_EQ(parse_error(deeper), "json: nesting deeper than 128 at 128");
  // A few megabytes of brackets: refused, not a crash.
  EXPECT_EQ(parse_error(std::string(4 << 20, '[')), "json: nesting deeper than 128 at 128");
  // The bound counts open levels, not levels seen: many shallow siblings read.
  std::string wide = "[";
  // Each round goes from depth 1 to 3 and back, so 2000 brackets open in the loop without nearing
  // the bound. The final 0 is needed because a comma before ']' is refused.
  for (int i = 0; i < 1000; ++i) wide += "[[1]],";
  wide += "0]";
  EXPECT_TRUE(mc::json::json_parse(wide).ok());
}

// The VM's dirty CPU schedulers run on 40-kiloword (320 KiB) stacks. The
// deepest document the reader follows must fit in well under half of that;
// sanitizer builds have larger frames and get a larger stack.
TEST(JsonReader, TheDeepestDocumentFitsASchedulerStack) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = 1 << 20;
#else
  constexpr size_t kStack = 96 << 10;
#endif
  // Shared with the worker without a lock: the texts are filled in before the thread starts and
  // the answers are read after it is joined.
  struct Job {
    std::vector<std::string> texts;
    std::vector<std::string> answers;
  } job;
  const unsigned d = mc::json::kJsonMaxDepth;
  job.texts.push_back(std::string(d, '[') + std::string(d, ']'));
  std::string objects;
  // Each round opens an object and an array, so d / 2 rounds reach exactly d levels, alternating
  // between the two kinds of frame.
  for (unsigned i = 0; i < d / 2; ++i) objects += "{\"k\":[";
  objects += "null";
  for (unsigned i = 0; i < d / 2; ++i) objects += "]}";
  job.texts.push_back(objects);
  job.texts.push_back(std::string(1 << 20, '['));
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (const std::string& t : j->texts) {
      // The value dies at the end of each round, so tearing down the nested tree has to fit the
      // small stack as well as building it.
      mc::json::Fallible<mc::json::JsonValue> v = mc::json::json_parse(t);
      j->answers.push_back(v.ok() ? "ok" : v.error());
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.answers, (std::vector<std::string>{"ok", "ok", "json: nesting deeper than 128 at 128"}));
}

TEST(JsonReader, VisitorsWalkInPlace) {
  const std::string text = R"({"keep": [1, 2, 3], "skip": {"x": [null]}, "s": "v"})";
  mc::json::JsonCursor cur(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::vector<double> kept;
  std::vector<std::string> keys;
  // The callback gets the cursor standing at the key's value and must read that value to its end,
  // since the walk goes on from wherever the cursor is left.
  mc::json::Status s = mc::json::json_object_visit(cur, [&](std::string&& key, mc::json::JsonCursor& c) -> mc::json::Status {
    keys.push_back(key);
    if (key == "keep") {
      return mc::json::json_array_visit(c, [&](mc::json::JsonCursor& e) -> mc::json::Status {
        mc::json::Fallible<double> n = mc::json::json_parse_number(e);
        if (!n.ok()) return mc::json::err(n.take_error());
        kept.push_back(n.value());
        return mc::json::ok_status();
      });
    }
    // Even an unwanted value has to be read, or the walk would find it where it expects a comma or
    // brace.
    mc::json::Fallible<mc::json::JsonValue> v = mc::json::json_parse_value(c);
    if (!v.ok()) return mc::json::err(v.take_error());
    return mc::json::ok_status();
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(keys, (std::vector<std::string>{"keep", "skip", "s"}));
  EXPECT_EQ(kept, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(cur.pos, text.size());
  // Every level opened on the way was given back, which keeps the depth bound right for whatever
  // is read next with this cursor.
  EXPECT_EQ(cur.depth, 0u);

  // A callback's refusal ends the walk with that text.
  mc::json::JsonCursor again(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  mc::json::Status stop = mc::json::json_object_visit(again, [](std::string&&, mc::json::JsonCursor&) -> mc::json::Status {
    return mc::json::err("mine: stop");
  });
  EXPECT_EQ(stop.error(), "mine: stop");
}

}  // namespace

// Skipping reads what parsing reads, with the same refusals, and keeps
// nothing; a bounded parse refuses a value longer than its bound.
TEST(JsonReader, SkipAndBoundedParse) {
  for (std::string_view text : {"[1,{\"a\":[true,null,\"x\"]}]  ", "{\"a\":1,}", "[1 2]", "\"\\uD800\"", "[fals]"}) {
    mc::json::JsonCursor a(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // Copied before either walk moves, so both start at the same byte; the positions must then
    // agree after a refusal too.
    mc::json::JsonCursor b = a;
    mc::json::Fallible<mc::json::JsonValue> parsed = mc::json::json_parse_value(a);
    mc::json::Status skipped = mc::json::json_skip_value(b);
    ASSERT_EQ(parsed.ok(), skipped.ok()) << text;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error(), skipped.error()) << text;
    }
    EXPECT_EQ(a.pos, b.pos) << text;
  }
  const std::string text = "[1,2,3] ";
  mc::json::JsonCursor c(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  mc::json::JsonCursor d = c;
  // The array is 7 bytes and the space after it is not counted. The refusal leaves the cursor at
  // the start of the value.
  EXPECT_EQ(mc::json::json_parse_value_within(c, 6, "the list").error(), "the list is 7 B of JSON, over the 6 B it may hold");
  EXPECT_EQ(c.pos, 0u);
  // The bound is inclusive: a value of exactly 7 bytes is read, and the trailing space is left for
  // the caller.
  auto v = mc::json::json_parse_value_within(d, 7, "the list");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v.value().arr.size(), 3u);
  EXPECT_EQ(d.pos, 7u);
}
