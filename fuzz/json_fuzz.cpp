// The JSON reader on arbitrary bytes. A document it accepts is written out
// again by this harness's own writer, twice (characters as they are, and every
// non-ASCII character as a \u escape), and must read back to an equal value;
// its nesting stays within the bound; every number's text forms read back to
// the same double.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "moe_compute/src/json/json.hpp"

namespace mc = moe_compute;

namespace {

// The code point of the UTF-8 sequence at s[i] (the reader answers only
// well-formed strings), moving i past it.
uint32_t next_code_point(const std::string& s, size_t& i) {
  // There is no bounds check: a sequence cut short would read past its end, so s must be
  // well-formed. For C3 A9, extra is 1, the lead leaves 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
  // The loop stops on the last byte and the final increment steps past it.
  const auto b = static_cast<uint8_t>(s[i]);
  const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[++i]) & 0x3F);
  ++i;
  return cp;
}

void write_u_escape(uint32_t unit, std::string& out) {
  char buf[8];
  // A unit must fit in 16 bits to give the four digits JSON expects, so larger code points are
  // split by the caller first.
  std::snprintf(buf, sizeof buf, "\\u%04X", unit);
  out += buf;
}

void write_string(const std::string& s, bool escape_all, std::string& out) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b < 0x20) {
      // JSON forbids raw control characters inside a string, so these are escaped in both writing
      // modes.
      write_u_escape(b, out);
      ++i;
    } else if (b < 0x80 || !escape_all) {
      // Without escape_all, a multi-byte character passes through here one byte at a time,
      // unchanged.
      out.push_back(static_cast<char>(b));
      ++i;
    } else {
      const uint32_t cp = next_code_point(s, i);
      if (cp >= 0x10000) {
        // JSON escapes hold UTF-16 units, so a code point past U+FFFF needs a surrogate pair.
        // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits
        // 0x200 give DE00.
        write_u_escape(0xD800 + ((cp - 0x10000) >> 10), out);
        write_u_escape(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
      } else {
        write_u_escape(cp, out);
      }
    }
  }
  out.push_back('"');
}

void write_value(const mc::json::JsonValue& v, bool escape_all, std::string& out) {
  switch (v.kind) {
    case mc::json::JsonKind::Null:
      out += "null";
      return;
    case mc::json::JsonKind::Bool:
      out += v.flag ? "true" : "false";
      return;
    case mc::json::JsonKind::Num: {
      // JSON has no infinity. 1e999 lies beyond the largest double, so the round trip relies on
      // the reader turning such a number into an infinity of the same sign.
      if (std::isinf(v.num)) {
        out += v.num > 0 ? "1e999" : "-1e999";
        return;
      }
      char buf[40];
      // Seventeen significant digits identify any finite double; 0.1 is written as
      // 0.10000000000000001 and reads back as the same value.
      std::snprintf(buf, sizeof buf, "%.17g", v.num);
      out += buf;
      return;
    }
    case mc::json::JsonKind::Str:
      write_string(v.str, escape_all, out);
      return;
    case mc::json::JsonKind::Arr:
      out.push_back('[');
      for (size_t i = 0; i < v.arr.size(); ++i) {
        if (i) out.push_back(',');
        write_value(v.arr[i], escape_all, out);
      }
      out.push_back(']');
      return;
    case mc::json::JsonKind::Obj:
      out.push_back('{');
      // Entries are written in stored order, repeated keys included, so the reader sees the same
      // sequence again.
      for (size_t i = 0; i < v.obj.size(); ++i) {
        if (i) out.push_back(',');
        write_string(v.obj[i].key, escape_all, out);
        out.push_back(':');
        write_value(v.obj[i].value, escape_all, out);
      }
      out.push_back('}');
      return;
  }
}

uint32_t depth_of(const mc::json::JsonValue& v) {
  uint32_t d = 0;
  for (const mc::json::JsonValue& c : v.arr) d = std::max(d, depth_of(c));
  for (const mc::json::JsonEntry& e : v.obj) d = std::max(d, depth_of(e.value));
  // Only containers add a level: 1 has depth 0, [] has 1, and [[1],2] has 2.
  return v.is(mc::json::JsonKind::Arr) || v.is(mc::json::JsonKind::Obj) ? d + 1 : 0;
}

void check_texts(const mc::json::JsonValue& v) {
  if (v.is(mc::json::JsonKind::Str)) FUZZ_CHECK(fuzz::valid_utf8(v.str), "a string that is not UTF-8: " + fuzz::shown(v.str));
  // Infinities are left out here; write_value has its own form for them.
  if (v.is(mc::json::JsonKind::Num) && std::isfinite(v.num)) {
    for (const std::string& t : {mc::json::float_text(v.num), mc::json::plain_decimal_text(v.num)}) {
      FUZZ_CHECK(std::strtod(t.c_str(), nullptr) == v.num, "number text " + t + " does not read back");
    }
  }
  for (const mc::json::JsonValue& c : v.arr) check_texts(c);
  for (const mc::json::JsonEntry& e : v.obj) {
    FUZZ_CHECK(fuzz::valid_utf8(e.key), "a key that is not UTF-8: " + fuzz::shown(e.key));
    check_texts(e.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mc::json::Fallible<mc::json::JsonValue> v = mc::json::json_parse(std::span<const uint8_t>(data, size));
  if (!v.ok()) {
    // Returning 0 after a refusal, not -1, lets libFuzzer keep such inputs in the corpus, so the
    // refusing paths are explored as well.
    FUZZ_CHECK(!v.error().empty(), "an empty refusal");
    return 0;
  }
  const mc::json::JsonValue& value = v.value();
  FUZZ_CHECK(depth_of(value) <= mc::json::kJsonMaxDepth, "nesting past the bound was read");
  // This has to come before any writing, because next_code_point relies on the strings having been
  // found well-formed.
  check_texts(value);
  (void)mc::json::json_debug_text(value);

  std::string first;
  for (bool escape_all : {false, true}) {
    std::string text;
    write_value(value, escape_all, text);
    mc::json::Fallible<mc::json::JsonValue> again = mc::json::json_parse(text);
    FUZZ_CHECK(again.ok(), "the written form is refused: " + fuzz::shown(text) + " -> " + again.error());
    FUZZ_CHECK(mc::json::json_equal(value, again.value()), "the written form reads back different: " + fuzz::shown(text));
    std::string rewritten;
    write_value(again.value(), escape_all, rewritten);
    // Comparing the two texts does not rest on json_equal, so it also shows differences in entry
    // order or in the sign of a zero, which is written as "-0" when negative.
    FUZZ_CHECK(rewritten == text, "writing is not stable: " + fuzz::shown(text));
  }
  return 0;
}
