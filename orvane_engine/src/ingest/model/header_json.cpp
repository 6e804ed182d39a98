/*
 * Reads JSON by recursive descent over a borrowed text, with one cursor that the caller owns and
 * each step advances. The free functions each build a short-lived Parser: value() picks a reader
 * by the first byte, and arrays and objects call back into it one level deeper. Skipping uses the
 * same path with `keep_` off, so skipped text is checked just as strictly but its containers stay
 * empty. Results own their strings and do not refer to the text. After an error the cursor stays
 * where reading stopped.
 */
#include "orvane_engine/src/ingest/model/header_json.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "base/src/utf8.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;

std::string hex_byte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Three bytes are enough, as the only caller passes at most 0xFFFF from four hex digits. 0xE9
// becomes C3 A9, and 0xFFFD becomes EF BF BD.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The members of the object at i, each handed to `on` as soon as it is
  // read; a member `keep` turns down is read through without being kept.
  base::Status members(size_t& i, const std::function<bool(std::string_view)>& keep,
                       const std::function<void(std::string&&, HeaderJsonValue&&)>& on) {
    json_skip_ws(s_, &i);
    if (i >= s_.size() || s_[i] != '{') return Error{"expected an object at " + std::to_string(i)};
    // Depth 1 is what value() would give the members of an outermost object, so the nesting limit
    // is the same through either entry.
    return walk_object(i, 1, &keep, on);
  }

  void keep_values(bool keep) { keep_ = keep; }

  Result<HeaderJsonValue> value(size_t& i, size_t depth) {
    json_skip_ws(s_, &i);
    if (i >= s_.size()) return Error{"unexpected end of JSON"};
    const char c = s_[i];
    if (c == '"') {
      Result<std::string> str = string(i);
      if (!str.ok()) return Error{str.take_error()};
      return HeaderJsonValue{std::move(str).value()};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(i);
    if (c == '[' || c == '{') {
      // Bounds the recursion, and with it the call stack. The outermost container arrives with
      // depth 0, so 64 nested containers are read and the 65th is refused.
      if (depth >= kMaxJsonDepth) {
        return Error{"JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at " + std::to_string(i)};
      }
      return c == '[' ? array(i, depth + 1) : object(i, depth + 1);
    }
    if (c == 't' || c == 'f' || c == 'n') return literal(i);
    return Error{"unexpected byte 0x" + hex_byte(static_cast<uint8_t>(c)) + " at " + std::to_string(i)};
  }

 private:
  Result<HeaderJsonValue> literal(size_t& i) {
    for (auto [word, val] : {std::pair<std::string_view, int>{"true", 1}, {"false", 0}, {"null", 2}}) {
      // substr stops at the end of the text, so a cut-off "tru" compares unequal and is refused.
      // What follows the word is left for the caller to judge.
      if (s_.substr(i, word.size()) == word) {
        i += word.size();
        if (val == 2) return HeaderJsonValue{HeaderJsonValue::Null{}};
        return HeaderJsonValue{val == 1};
      }
    }
    return Error{"bad literal"};
  }

  Result<HeaderJsonValue> number(size_t& i) {
    const size_t start = i;
    bool is_float = false;
    // The first byte, a digit or '-', is taken before the loop, so a leading minus does not mark
    // the number as a float: "-5" stays an integer.
    ++i;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c >= '0' && c <= '9') {
      } else if (c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E') {
        // Any sign, point or exponent after the first byte makes the token a float, even when its
        // value is whole: "1e3" becomes the double 1000, and integer() answers null for it. A
        // malformed mix such as "1-2" is also collected here, and is refused below because strtod
        // stops before its end.
        is_float = true;
      } else {
        break;
      }
      ++i;
    }
    const std::string token(s_.substr(start, i - start));
    if (is_float) {
      char* end = nullptr;
      errno = 0;
      const double d = std::strtod(token.c_str(), &end);
      // strtod also takes forms JSON does not ("1e", "-.5" are fine, hex is
      // excluded by the token's alphabet); the whole token must be read.
      if (end != token.c_str() + token.size() || token.empty()) return Error{"bad float"};
      return HeaderJsonValue{d};
    }
    const bool neg = token[0] == '-';
    const size_t digits_at = neg ? 1 : 0;
    if (token.size() == digits_at) return Error{"integer overflow (>i128)"};
    // Accumulate as a negative value, which reaches the most negative i128.
    const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    __int128 acc = 0;
    for (size_t k = digits_at; k < token.size(); ++k) {
      const int d = token[k] - '0';
      // Tested before multiplying, since signed overflow is undefined. Division rounds toward
      // zero, so this refuses exactly the digits for which acc * 10 - d would fall below min. With
      // an 8-bit type, min -128 and acc -12, the digit 8 gives a bound of -12 and passes, while 9
      // gives -11 and is refused.
      if (acc < (min + d) / 10) return Error{"integer overflow (>i128)"};
      acc = acc * 10 - d;
    }
    if (!neg) {
      // 2^127 fits only as a negative number, so without the minus it must be refused before the
      // negation, which would overflow.
      if (acc == min) return Error{"integer overflow (>i128)"};
      acc = -acc;
    }
    return HeaderJsonValue{acc};
  }

  // At the opening quotation mark; leaves i past the closing one.
  Result<std::string> string(size_t& i) {
    ++i;
    std::string out;
    while (true) {
      // Stopping at a quotation mark or backslash cannot cut a character in two: every byte of a
      // multi-byte UTF-8 sequence is 0x80 or above. Each run can therefore be checked on its own.
      size_t run = i;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\') ++run;
      if (run > i) {
        const std::string_view piece = s_.substr(i, run - i);
        if (!base::utf8_valid(piece)) return Error{"bad UTF-8 in string"};
        out.append(piece);
        i = run;
      }
      if (i >= s_.size()) return Error{"unexpected end of JSON"};
      if (s_[i] == '"') {
        ++i;
        return out;
      }
      // A backslash.
      ++i;
      if (i >= s_.size()) return Error{"unexpected end of JSON"};
      const char e = s_[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // `i` is at most the text's size here, so the subtraction cannot wrap.
          if (s_.size() - i < 4) return Error{"truncated \\u escape"};
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_digit(s_[i + k]);
            if (h < 0) return Error{"bad \\u hex"};
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          i += 4;
          // A lone surrogate has no valid UTF-8 form. An escaped pair becomes two U+FFFD, one for
          // each half.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default:
          return Error{"bad string escape"};
      }
    }
  }

  Result<HeaderJsonValue> array(size_t& i, size_t depth) {
    ++i;
    JsonArray items;
    json_skip_ws(s_, &i);
    if (i < s_.size() && s_[i] == ']') {
      ++i;
      return HeaderJsonValue{std::move(items)};
    }
    while (true) {
      // After a comma a value must follow, so "[1,]" fails here on the ']'.
      Result<HeaderJsonValue> v = value(i, depth);
      if (!v.ok()) return v;
      // While skipping, the element is still parsed and its errors still count, but it is dropped
      // at once, so a long skipped array takes no memory for its items.
      if (keep_) items.push_back(std::move(v).value());
      json_skip_ws(s_, &i);
      if (i >= s_.size()) return Error{"unexpected end of JSON"};
      const char c = s_[i++];
      if (c == ']') return HeaderJsonValue{std::move(items)};
      if (c != ',') return Error{"expected ',' or ']' got 0x" + hex_byte(static_cast<uint8_t>(c))};
    }
  }

  Result<HeaderJsonValue> object(size_t& i, size_t depth) {
    JsonMembers members;
    // With no filter passed, nested members follow the `keep_` set by the enclosing member, so
    // everything under a rejected key is dropped too.
    base::Status st = walk_object(i, depth, nullptr, [&](std::string&& key, HeaderJsonValue&& v) {
      members.push_back(JsonMember{std::move(key), std::move(v)});
    });
    if (!st.ok()) return Error{st.error()};
    return HeaderJsonValue{std::move(members)};
  }

  // At an object's opening brace: reads its members, each value at `depth`,
  // and hands each kept one to `on`. With `keep`, a member it turns down is
  // read through; without it, members are kept as keep_ says.
  base::Status walk_object(size_t& i, size_t depth, const std::function<bool(std::string_view)>* keep,
                           const std::function<void(std::string&&, HeaderJsonValue&&)>& on) {
    ++i;
    json_skip_ws(s_, &i);
    if (i < s_.size() && s_[i] == '}') {
      ++i;
      return base::ok_status();
    }
    while (true) {
      json_skip_ws(s_, &i);
      if (i >= s_.size()) return Error{"unexpected end of JSON"};
      // Also refuses a trailing comma, as in {"a":1,}, because a '}' is accepted only right after
      // the opening brace or after a value.
      if (s_[i] != '"') return Error{"expected object key string"};
      Result<std::string> key = string(i);
      if (!key.ok()) return Error{key.take_error()};
      json_skip_ws(s_, &i);
      if (i >= s_.size()) return Error{"unexpected end of JSON"};
      if (s_[i] != ':') return Error{"expected ':'"};
      ++i;
      const bool outer = keep_;
      // The choice covers the whole subtree, since nested arrays and objects consult `keep_` as
      // they are read. The filter sees the key as a view that holds only during the call, because
      // the key may be moved out afterwards.
      if (keep != nullptr) keep_ = (*keep)(key.value());
      Result<HeaderJsonValue> v = value(i, depth);
      const bool kept = keep_;
      // Restored before the error check, so neither a failed value nor a rejected member changes
      // how its later siblings are treated.
      keep_ = outer;
      if (!v.ok()) return Error{v.take_error()};
      // Runs before the following ',' or '}' is checked, so a member can be delivered from an
      // object that then proves malformed.
      if (kept) on(std::move(key).value(), std::move(v).value());
      json_skip_ws(s_, &i);
      if (i >= s_.size()) return Error{"unexpected end of JSON"};
      const char c = s_[i++];
      if (c == '}') return base::ok_status();
      if (c != ',') return Error{"expected ',' or '}' got 0x" + hex_byte(static_cast<uint8_t>(c))};
    }
  }

  std::string_view s_;
  bool keep_ = true;  // false: arrays and objects are read through, kept empty
};

}  // namespace

// Answers null both for a value that is not an object and for a missing key. The pointer leads
// into this value's own members and lasts only while they are left unchanged.
const HeaderJsonValue* HeaderJsonValue::member(std::string_view key) const {
  const JsonMembers* m = object();
  if (m == nullptr) return nullptr;
  for (const auto& [k, val] : *m) {
    if (k == key) return &val;
  }
  return nullptr;
}

void json_skip_ws(std::string_view text, size_t* cursor) noexcept {
  while (*cursor < text.size() && is_ws(text[*cursor])) ++*cursor;
}

Result<HeaderJsonValue> json_parse_value(std::string_view text, size_t* cursor) {
  Parser p(text);
  return p.value(*cursor, 0);
}

base::Status json_skip_value(std::string_view text, size_t* cursor) {
  Parser p(text);
  // Only arrays and objects shrink to nothing; a string or number is still built in full, then
  // dropped with the result.
  p.keep_values(false);
  Result<HeaderJsonValue> v = p.value(*cursor, 0);
  if (!v.ok()) return Error{v.take_error()};
  return base::ok_status();
}

// Members are handed over while the object is still being read, so an error may come after several
// `on_member` calls. A caller that needs the whole object must discard what it gathered when the
// status is an error.
base::Status json_object_members(std::string_view text, size_t* cursor,
                                 const std::function<bool(std::string_view)>& keep,
                                 const std::function<void(std::string&&, HeaderJsonValue&&)>& on_member) {
  Parser p(text);
  return p.members(*cursor, keep, on_member);
}

}  // namespace orvane_engine::ingest
