// The small JSON reader of safetensors headers.
//
// It reads one value at a cursor and keeps what a header needs to be judged
// exactly: integers as signed 128-bit values (so a dimension of 2^64 is told
// from one that fits u64), objects as their members in input order with
// duplicates kept. Whitespace is space, tab, LF and CR. Strings are checked
// as UTF-8 run by run; \u escapes give their code point, a surrogate gives
// U+FFFD and pairs are not combined.
//
// Nesting is bounded (kMaxDepth): a header is a flat object of small objects,
// and input nested deeper is refused rather than descended into.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::ingest {

struct HeaderJsonValue;
// A member of an object. A struct, not a pair: a pair of an incomplete type
// cannot stand in the value's own variant.
struct JsonMember;
using JsonMembers = std::vector<JsonMember>;
using JsonArray = std::vector<HeaderJsonValue>;

struct HeaderJsonValue {
  struct Null {};
  std::variant<Null, bool, __int128, double, std::string, JsonArray, JsonMembers> v;

  bool is_object() const { return std::holds_alternative<JsonMembers>(v); }
  const JsonMembers* object() const { return std::get_if<JsonMembers>(&v); }
  const JsonArray* array() const { return std::get_if<JsonArray>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const __int128* integer() const { return std::get_if<__int128>(&v); }
  // The first member named `key`, or null.
  const HeaderJsonValue* member(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  HeaderJsonValue value;
};

inline constexpr size_t kMaxJsonDepth = 64;

// Parses one value of `text` starting at `*cursor` and moves the cursor past
// it (trailing whitespace is left for the caller).
base::Result<HeaderJsonValue> json_parse_value(std::string_view text, size_t* cursor);

// Reads one value as json_parse_value does, with its errors, keeping none
// of it.
base::Status json_skip_value(std::string_view text, size_t* cursor);

// Reads the object at `*cursor` one member at a time: each member whose key
// `keep` accepts is handed to `on_member` as soon as its value is read, the
// others are read through and dropped. So only one member's tree is held at
// a time, however long the object (a tree costs tens of bytes per byte of
// text). Errors as json_parse_value's; a text that does not open an object
// at the cursor is refused.
base::Status json_object_members(std::string_view text, size_t* cursor,
                                 const std::function<bool(std::string_view)>& keep,
                                 const std::function<void(std::string&&, HeaderJsonValue&&)>& on_member);

// Skips JSON whitespace from `*cursor`.
void json_skip_ws(std::string_view text, size_t* cursor) noexcept;

}  // namespace orvane_engine::ingest
