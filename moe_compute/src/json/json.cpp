/*
 * Reads JSON by recursive descent over a byte cursor and renders values as text for messages. One
 * value is told apart by its first byte: brackets go to the two visitors, which call back once per
 * child, and the rest goes to the string, literal and number readers. The keeping and the skipping
 * reader share those visitors and scalar readers, so they accept the same texts and report the
 * same errors. The cursor carries position and open depth through the calls, and the first error
 * unwinds them all. Lookup, comparison and text forms work on finished trees or plain values and
 * touch no cursor.
 */
#include "moe_compute/src/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::json {

using unicode::utf8_append;
using unicode::utf8_next;

// ---------------------------------------------------------------------------
// Cursor and small helpers

namespace {

bool is_ws(uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D; }

// A cursor at the end reports the length of the text, so the offset never points beyond the
// document.
Err expected(char c, const JsonCursor& cur) {
  return err(std::string("json: expected '") + c + "' at " + std::to_string(cur.at_end() ? cur.len : cur.pos));
}

}  // namespace

int hex_digit(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

namespace {

// Four hex digits at `p`, or -1.
int32_t hex4(const uint8_t* p) {
  // All four bytes may be read, so the caller must know that they exist. "00e9" runs 0, 0, 14, 14
  // * 16 + 9 = 233.
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Opens one level of nesting at the bracket under the cursor.
Status enter_level(JsonCursor& cur) {
  // The test comes before the count is raised, so a refused bracket leaves the depth as it was.
  // With 128 levels open, the 129th bracket is refused.
  if (cur.depth >= kJsonMaxDepth) {
    return err("json: nesting deeper than " + std::to_string(kJsonMaxDepth) + " at " + std::to_string(cur.pos));
  }
  ++cur.depth;
  return ok_status();
}

// Takes back the level on each way out of a visitor, early error returns included. Construct it
// only after enter_level has succeeded: otherwise it takes off a level that was never added, and
// the unsigned depth can wrap.
struct LevelExit {
  JsonCursor& cur;
  ~LevelExit() { --cur.depth; }
};

}  // namespace

void JsonCursor::skip_ws() {
  while (pos < len && is_ws(bytes[pos])) ++pos;
}

// The static lives until the program ends, so a reference to it can be handed out by json_get and
// held without an owner.
const JsonValue& json_null() {
  static const JsonValue null_value{};
  return null_value;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// The code point of a \u escape whose "\u" is already consumed; the cursor
// moves past the digits (and past a low surrogate that pairs).
Fallible<uint32_t> read_u_escape(JsonCursor& cur) {
  if (cur.len - cur.pos < 4) return err("json: short \\u");
  const uint8_t* p = cur.bytes + cur.pos;
  // Runs before hex4 so that malformed bytes are reported as a UTF-8 fault and not as a bad digit.
  if (auto fault = utf8_check({p, 4})) return err(utf8_fault_text(*fault));
  const int32_t v = hex4(p);
  if (v < 0) return err("invalid digit found in string");
  cur.pos += 4;
  uint32_t cp = static_cast<uint32_t>(v);
  // A high surrogate looks ahead for a whole second escape, six bytes long. The cursor moves over
  // it only when it holds a low surrogate; hex4's -1 fails that range test too, so a bad second
  // escape leaves the first one unpaired.
  if (cp >= 0xD800 && cp <= 0xDBFF && cur.len - cur.pos >= 6 && cur.bytes[cur.pos] == '\\' &&
      cur.bytes[cur.pos + 1] == 'u') {
    const int32_t low = hex4(cur.bytes + cur.pos + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      // Each half carries ten bits. D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
      cp = 0x10000 + (cp - 0xD800) * 0x400 + (static_cast<uint32_t>(low) - 0xDC00);
      cur.pos += 6;
    }
  }
  // An unpaired surrogate, high or low, ends here, since UTF-8 has no form for it.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "json: bad code point 0x%x", cp);
    return err(buf);
  }
  return cp;
}

}  // namespace

// Skips leading white space itself, so the object visitor can call it right after a comma. On
// success the cursor stands just past the closing quote.
Fallible<std::string> json_parse_string(JsonCursor& cur) {
  cur.skip_ws();
  if (cur.at_end() || cur.peek() != '"') return expected('"', cur);
  ++cur.pos;
  std::string out;
  for (;;) {
    // Plain bytes up to the next quote or backslash are copied in one step.
    size_t plain = cur.pos;
    while (plain < cur.len && cur.bytes[plain] != '"' && cur.bytes[plain] != '\\') ++plain;
    out.append(reinterpret_cast<const char*>(cur.bytes + cur.pos), plain - cur.pos);
    cur.pos = plain;
    if (cur.at_end()) return err("json: unterminated string");
    const uint8_t b = cur.bytes[cur.pos++];
    if (b == '"') break;
    if (b != '\\') {
      out.push_back(static_cast<char>(b));
      continue;
    }
    if (cur.at_end()) return err("json: bad escape");
    const uint8_t e = cur.bytes[cur.pos++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(static_cast<char>(e));
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        Fallible<uint32_t> cp = read_u_escape(cur);
        if (!cp.ok()) return err(cp.take_error());
        utf8_append(out, cp.value());
        break;
      }
      default: {
        // The byte is shown as the character of the same number.
        std::string text = "json: bad escape \\";
        utf8_append(text, e);
        return err(std::move(text));
      }
    }
  }
  // The check runs once, over the decoded text. Raw bytes were copied unexamined by the loop
  // above, so this is where a malformed sequence among them is caught.
  if (auto fault = utf8_check({reinterpret_cast<const uint8_t*>(out.data()), out.size()})) {
    return err(utf8_fault_text(*fault));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

// Decides only where a number token ends; its shape is judged by read_decimal. "1-2" is therefore
// taken as one token and then refused, not read as 1 with bytes left over.
bool is_number_byte(uint8_t b) {
  return (b >= '0' && b <= '9') || b == '+' || b == '-' || b == '.' || b == 'e' || b == 'E';
}

// Reads sign? (digits (. digits?)? | . digits) ([eE] sign? digits)? as a
// correctly rounded double; an overflow is an infinity, an underflow zero.
std::optional<double> read_decimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t mant_begin = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, while "." and a bare sign do
  // not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  const size_t mant_end = i;
  int64_t exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The exponent stops growing once it has reached 1e9, so it stays below 1e10 and cannot
      // overflow however many digits follow. The further digits are still consumed, or the end
      // check below would refuse them.
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exp10 = -exp10;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no '+' and wants a digit or a point first: hand it the
  // unsigned part and apply the sign afterwards.
  const std::string_view body = s.substr(mant_begin);
  double v = 0.0;
  // On an out-of-range result from_chars leaves v unchanged and does not say whether the number
  // was too large or too small, so the branch below works that out from the digits.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: the place of the first non-zero mantissa
    // digit plus the exponent says which way.
    int64_t place = 0;
    bool found = false;
    size_t digit = 0;
    for (size_t k = mant_begin; k < mant_end && !found; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        found = true;
        // The place is the power of ten of that digit. In "123" the 1 has place 2; in "0.005" the
        // 5 is digit 3 after one integer digit, so its place is -(3 - 1 + 1) = -3.
        place = digit < int_digits ? static_cast<int64_t>(int_digits - 1 - digit)
                                   : -static_cast<int64_t>(digit - int_digits + 1);
      }
      ++digit;
    }
    // Comparing with zero is enough, because an out-of-range number lies far from 1 on either
    // side. "1e400" gives 0 + 400 and becomes infinity; "0.001e-400" gives -3 - 400 and becomes
    // zero.
    v = (found && place + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Applying the sign last keeps it on the special results too: "-0" is negative zero and "-1e400"
  // is negative infinity.
  return negative ? -v : v;
}

}  // namespace

// The cursor moves past the whole token even when the token is then refused. The empty-token error
// also answers a missing value, since parse_scalar_into sends any byte it does not recognise here,
// as it does the end of the text.
Fallible<double> json_parse_number(JsonCursor& cur) {
  cur.skip_ws();
  const size_t begin = cur.pos;
  while (cur.pos < cur.len && is_number_byte(cur.bytes[cur.pos])) ++cur.pos;
  if (cur.pos == begin) return err("cannot parse float from empty string");
  std::optional<double> v =
      read_decimal({reinterpret_cast<const char*>(cur.bytes + begin), cur.pos - begin});
  if (!v) return err("invalid float literal");
  return *v;
}

// ---------------------------------------------------------------------------
// Arrays, objects, values

Status json_object_visit(JsonCursor& cur, FieldFn on_field) {
  cur.skip_ws();
  if (cur.at_end() || cur.peek() != '{') return err(expected('{', cur).text);
  // The level is entered before its guard is built: a refusal returns here with nothing to undo.
  if (Status s = enter_level(cur); !s.ok()) return s;
  LevelExit level{cur};
  ++cur.pos;
  cur.skip_ws();
  // An empty object is accepted only at this point. After a comma the loop goes straight to the
  // next key, so {"a":1,} is refused for lacking a quote.
  if (!cur.at_end() && cur.peek() == '}') {
    ++cur.pos;
    return ok_status();
  }
  for (;;) {
    Fallible<std::string> key = json_parse_string(cur);
    if (!key.ok()) return err(key.take_error());
    cur.skip_ws();
    if (cur.at_end() || cur.peek() != ':') return err(expected(':', cur).text);
    ++cur.pos;
    // The callback takes over the key and gets the cursor right after the colon, with white space
    // not yet skipped. It must leave the cursor after its value, because the separator is looked
    // for from there.
    if (Status s = on_field(std::move(key.value()), cur); !s.ok()) return s;
    cur.skip_ws();
    if (!cur.at_end() && cur.peek() == ',') {
      ++cur.pos;
      continue;
    }
    if (!cur.at_end() && cur.peek() == '}') {
      ++cur.pos;
      return ok_status();
    }
    return err(expected('}', cur).text);
  }
}

Status json_array_visit(JsonCursor& cur, ElementFn on_element) {
  cur.skip_ws();
  if (cur.at_end() || cur.peek() != '[') return err(expected('[', cur).text);
  if (Status s = enter_level(cur); !s.ok()) return s;
  LevelExit level{cur};
  ++cur.pos;
  cur.skip_ws();
  // As with objects, only "[]" passes here. In [1,] the callback meets the closing bracket, which
  // parse_into hands to the number reader, and that refuses it as an empty number.
  if (!cur.at_end() && cur.peek() == ']') {
    ++cur.pos;
    return ok_status();
  }
  for (;;) {
    if (Status s = on_element(cur); !s.ok()) return s;
    cur.skip_ws();
    if (!cur.at_end() && cur.peek() == ',') {
      ++cur.pos;
      continue;
    }
    if (!cur.at_end() && cur.peek() == ']') {
      ++cur.pos;
      return ok_status();
    }
    return err(expected(']', cur).text);
  }
}

namespace {

// Parses one value into `out`. Children are parsed straight into their place
// in the parent, so one level of nesting costs only the frames of this
// function, the visitor and its callback.
Status parse_into(JsonCursor& cur, JsonValue& out);

Status parse_scalar_into(JsonCursor& cur, JsonValue& out) {
  // At the end of the text 0 stands in for the missing byte. It matches no branch, so the number
  // reader reports the error.
  const uint8_t b = cur.at_end() ? 0 : cur.peek();
  if (b == '"') {
    Fallible<std::string> s = json_parse_string(cur);
    if (!s.ok()) return err(s.take_error());
    out.kind = JsonKind::Str, out.str = std::move(s.value());
    return ok_status();
  }
  if (b == 'n' || b == 't' || b == 'f') {
    const std::string_view word = b == 'n' ? "null" : b == 't' ? "true" : "false";
    const std::string_view here(reinterpret_cast<const char*>(cur.bytes + cur.pos), cur.len - cur.pos);
    // substr cuts the word to what is left, so a text ending in "tr" compares unequal without a
    // read past the end.
    if (here.substr(0, word.size()) != word) return err("json: bad literal at " + std::to_string(cur.pos));
    cur.pos += word.size();
    // A null writes nothing into out, so out must come in freshly built, with kind Null, as the
    // callers here pass it.
    if (b != 'n') out.kind = JsonKind::Bool, out.flag = b == 't';
    return ok_status();
  }
  Fallible<double> n = json_parse_number(cur);
  if (!n.ok()) return err(n.take_error());
  out.kind = JsonKind::Num, out.num = n.value();
  return ok_status();
}

Status parse_into(JsonCursor& cur, JsonValue& out) {
  cur.skip_ws();
  const uint8_t b = cur.at_end() ? 0 : cur.peek();
  if (b == '[') {
    out.kind = JsonKind::Arr;
    // The visitor holds only a reference to this lambda, which is enough because the temporary
    // lives until the call returns.
    return json_array_visit(cur, [&out](JsonCursor& c) -> Status {
      // The child is added first and filled in place. The reference from back() stays good
      // meanwhile, because this array does not grow again until the child is finished.
      out.arr.emplace_back();
      return parse_into(c, out.arr.back());
    });
  }
  if (b == '{') {
    out.kind = JsonKind::Obj;
    return json_object_visit(cur, [&out](std::string&& key, JsonCursor& c) -> Status {
      // No search for an earlier equal key is made; repeated keys are kept as separate entries.
      out.obj.push_back(JsonEntry{std::move(key), JsonValue{}});
      return parse_into(c, out.obj.back().value);
    });
  }
  return parse_scalar_into(cur, out);
}

// Reads one value as parse_into does, with its errors, and keeps nothing:
// only the string or number being read is held at any time.
Status skip_value_at(JsonCursor& cur) {
  cur.skip_ws();
  const uint8_t b = cur.at_end() ? 0 : cur.peek();
  if (b == '[') return json_array_visit(cur, [](JsonCursor& c) -> Status { return skip_value_at(c); });
  if (b == '{') {
    return json_object_visit(cur, [](std::string&&, JsonCursor& c) -> Status { return skip_value_at(c); });
  }
  // A scalar is decoded in full and then dropped, so a bad escape or malformed UTF-8 is found when
  // skipping as well.
  JsonValue scalar;
  return parse_scalar_into(cur, scalar);
}

}  // namespace

Status json_skip_value(JsonCursor& cur) { return skip_value_at(cur); }

Fallible<JsonValue> json_parse_value_within(JsonCursor& cur, size_t max_bytes, std::string_view what) {
  // The scan runs on a copy, so a value that is malformed or too long leaves the caller's cursor
  // where it was. The copy carries the depth too, and nesting is counted from the same level in
  // both passes.
  JsonCursor probe = cur;
  if (Status s = skip_value_at(probe); !s.ok()) return err(s.take_error());
  // The span starts at the cursor and so counts white space before the value: "  [1]" measures 5
  // bytes and is refused with a limit of 4.
  if (probe.pos - cur.pos > max_bytes) {
    return err(std::string(what) + " is " + std::to_string(probe.pos - cur.pos) + " B of JSON, over the " +
               std::to_string(max_bytes) + " B it may hold");
  }
  return json_parse_value(cur);
}

Fallible<JsonValue> json_parse_value(JsonCursor& cur) {
  JsonValue v;
  Status s = parse_into(cur, v);
  if (!s.ok()) return err(s.take_error());
  return v;
}

Fallible<JsonValue> json_parse(std::span<const uint8_t> text) {
  JsonCursor cur(text);
  Fallible<JsonValue> v = json_parse_value(cur);
  if (!v.ok()) return v;
  // Only white space may follow the value; without this check a text such as "1 2" would pass as
  // 1.
  cur.skip_ws();
  if (!cur.at_end()) return err("json: trailing bytes at " + std::to_string(cur.pos));
  return v;
}

Fallible<JsonValue> json_parse(std::string_view text) {
  return json_parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------------------
// Lookup and comparison

const JsonValue& json_get(const JsonValue& v, std::string_view key) {
  // Answering null for a non-object lets lookups be chained without a test at each step. A stored
  // null and a missing key look the same to the caller. A found value is returned by reference
  // into v, which must outlive its use.
  if (v.kind != JsonKind::Obj) return json_null();
  for (const JsonEntry& e : v.obj) {
    if (e.key == key) return e.value;
  }
  return json_null();
}

bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.flag == b.flag;
    case JsonKind::Num:
      return a.num == b.num;
    case JsonKind::Str:
      return a.str == b.str;
    case JsonKind::Arr:
      if (a.arr.size() != b.arr.size()) return false;
      for (size_t i = 0; i < a.arr.size(); ++i) {
        if (!json_equal(a.arr[i], b.arr[i])) return false;
      }
      return true;
    case JsonKind::Obj:
      if (a.obj.size() != b.obj.size()) return false;
      // Entries are compared pairwise by index, so {"a":1,"b":2} and {"b":2,"a":1} are unequal.
      for (size_t i = 0; i < a.obj.size(); ++i) {
        if (a.obj[i].key != b.obj[i].key || !json_equal(a.obj[i].value, b.obj[i].value)) return false;
      }
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// Characters written as \u{..}: the controls and the invisible format and
// separator characters, which would hide inside a message.
bool unprintable(uint32_t cp) {
  // Besides controls and invisible characters, the ranges take in the private use area E000 to
  // F8FF and everything from F0000 up.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
}

}  // namespace

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    // Remembers where the code point began, so that a printable one is copied with its original
    // bytes. The continue statements in the switch go on with the outer loop and pass over the
    // steps below it.
    const size_t at = i;
    const uint32_t cp = utf8_next(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (unprintable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

std::string optional_quoted_text(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted_text(*s) + ")" : "None";
}

namespace {

// Being a template keeps a float a float: 0.1f prints as 0.1, where widening it to double first
// would print 0.10000000149011612.
template <class F>
std::string float_text_of(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const F a = std::fabs(v);
  // Zero is below 1e-4 too and is excluded by name, so that it prints as 0.0 in the fixed form.
  if (a != 0 && (a >= static_cast<F>(1e16) || a < static_cast<F>(1e-4))) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    // to_chars writes 1.5e-05 and 1e+16; messages carry 1.5e-5 and 1e16.
    const size_t e = t.find('e');
    std::string mant = t.substr(0, e);
    // "1.5e-05" splits into "1.5" and "-05"; the sign is set aside, the leading zero dropped, and
    // the result is "1.5e-5". The loop keeps at least one exponent digit.
    std::string ex = t.substr(e + 1);
    bool neg = false;
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) neg = ex[0] == '-', ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + ex;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string t(buf, r.ptr);
  if (t.find('.') == std::string::npos) t += ".0";
  return t;
}

}  // namespace

std::string float_text(double v) { return float_text_of(v); }
std::string float_text(float v) { return float_text_of(v); }

std::string plain_decimal_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Without an exponent the largest double has 309 digits and the smallest, 5e-324, takes 326
  // characters, so a sign still fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Recurses through the children: {"a":[1]} becomes Obj([("a", Arr([Num(1.0)]))]), and an empty
// array Arr([]).
std::string json_debug_text(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Null:
      return "Null";
    case JsonKind::Bool:
      return v.flag ? "Bool(true)" : "Bool(false)";
    case JsonKind::Num:
      return "Num(" + float_text(v.num) + ")";
    case JsonKind::Str:
      return "Str(" + quoted_text(v.str) + ")";
    case JsonKind::Arr: {
      std::string out = "Arr([";
      for (size_t i = 0; i < v.arr.size(); ++i) {
        if (i) out += ", ";
        out += json_debug_text(v.arr[i]);
      }
      return out + "])";
    }
    case JsonKind::Obj: {
      std::string out = "Obj([";
      for (size_t i = 0; i < v.obj.size(); ++i) {
        if (i) out += ", ";
        out += "(" + quoted_text(v.obj[i].key) + ", " + json_debug_text(v.obj[i].value) + ")";
      }
      return out + "])";
    }
  }
  return "Null";
}

}  // namespace moe_compute::json
