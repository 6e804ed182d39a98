// The JSON reader of the model library: tokenizer.json, config.json and the
// other model texts go through it, and its Fallible results are the names
// every room above answers refusals with. Any room above may call it; it
// stands on the Unicode room alone.
//
// It works on raw bytes. Every string is checked to be UTF-8 when it closes,
// every error is an owned text that is the whole report, and every position in
// a text is a byte offset from the start of the document. Callers either parse
// a whole tree (json_parse) or walk objects and arrays in place with the
// visitors and parse only what they keep.
//
// The reader is more lenient than the grammar: `+1`, `01`, `1.`, `.5`, raw
// control bytes inside strings and bytes right after a bare literal are read.
// Nesting is bounded (kJsonMaxDepth) so that a hostile document cannot run a
// scheduler thread out of stack.
//
// Thread-safety: no shared state besides the constant null value; values and
// cursors belong to their caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/utf8.hpp"

namespace moe_compute::json {

// ---------------------------------------------------------------------------
// Fallible results: a value or a refusal text (base::Result), under the names
// the model library's readers use.

using Err = base::Error;
inline Err err(std::string text) { return base::error(std::move(text)); }

template <class T>
using Fallible = base::Result<T>;

using base::Done;
using base::ok_status;
using base::Status;

// A non-owning reference to a callable, for the visitor callbacks.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------
// UTF-8 checking with the position of the first fault (base/src/utf8).

using base::Utf8Fault;
using base::utf8_check;
using base::utf8_fault_text;

// The value of one hexadecimal digit of either case, or -1.
int hex_digit(uint8_t b);

// ---------------------------------------------------------------------------
// Values

enum class JsonKind : uint8_t { Null, Bool, Num, Str, Arr, Obj };

struct JsonEntry;

// A JSON value; it owns its children.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool flag = false;
  double num = 0.0;
  std::string str;
  std::vector<JsonValue> arr;
  std::vector<JsonEntry> obj;  // document order; a repeated key gives two entries

  bool is(JsonKind k) const { return kind == k; }
  bool is_str(std::string_view s) const { return kind == JsonKind::Str && str == s; }
  bool is_false() const { return kind == JsonKind::Bool && !flag; }
  bool is_true() const { return kind == JsonKind::Bool && flag; }
};

struct JsonEntry {
  std::string key;
  JsonValue value;
};

// The constant null that lookups answer when they find nothing.
const JsonValue& json_null();

// Deepest nesting of arrays and objects the reader follows. Every level costs
// a few hundred bytes of stack; dirty CPU scheduler threads of the VM have
// 40 kilowords (320 KiB) by default, and model texts nest a handful of levels.
inline constexpr uint32_t kJsonMaxDepth = 128;

struct JsonCursor {
  const uint8_t* bytes = nullptr;
  size_t len = 0;
  size_t pos = 0;
  uint32_t depth = 0;  // arrays and objects open around the cursor

  JsonCursor() = default;
  explicit JsonCursor(std::span<const uint8_t> text) : bytes(text.data()), len(text.size()) {}
  bool at_end() const { return pos >= len; }
  uint8_t peek() const { return bytes[pos]; }
  void skip_ws();
};

using FieldFn = FnRef<Status(std::string&& key, JsonCursor& cur)>;
using ElementFn = FnRef<Status(JsonCursor& cur)>;

// One value, then only white space.
Fallible<JsonValue> json_parse(std::span<const uint8_t> text);
Fallible<JsonValue> json_parse(std::string_view text);
Fallible<JsonValue> json_parse_value(JsonCursor& cur);
// Reads one value with json_parse_value's errors and keeps none of it.
Status json_skip_value(JsonCursor& cur);
// json_parse_value of a value that spans at most `max_bytes` of the text; a
// longer one is refused, before any of it is kept, with "{what} is {} B of
// JSON, over the {} B it may hold". A value tree costs tens of bytes per
// byte of text, so the sections a reader keeps whole are bounded.
Fallible<JsonValue> json_parse_value_within(JsonCursor& cur, size_t max_bytes, std::string_view what);
Fallible<std::string> json_parse_string(JsonCursor& cur);
Fallible<double> json_parse_number(JsonCursor& cur);

// Walk one object (one array); the callback must consume exactly one value
// and its error ends the walk.
Status json_object_visit(JsonCursor& cur, FieldFn on_field);
Status json_array_visit(JsonCursor& cur, ElementFn on_element);

// The value of the first entry with that key; json_null() when `v` is not an
// object or has no such key.
const JsonValue& json_get(const JsonValue& v, std::string_view key);

// Deep equality; objects compare entry by entry in order.
bool json_equal(const JsonValue& a, const JsonValue& b);

// Diagnostic rendering: Null, Bool(true), Num(1.0), Str("x"), Arr([..]),
// Obj([("k", ..)]).
std::string json_debug_text(const JsonValue& v);

// Text forms shared by the messages of the library.
// A text between double quotes with \" \\ \t \r \n \0 and \u{hex} escapes.
std::string quoted_text(std::string_view utf8);
// Some("...") or None.
std::string optional_quoted_text(const std::optional<std::string>& s);
// Shortest round-trip decimal, ".0" on integral values, exponent form at or
// above 1e16 and below 1e-4; NaN, inf, -inf.
std::string float_text(double v);
std::string float_text(float v);
// Shortest round-trip decimal without exponent (1.5, -3, 4294967296).
std::string plain_decimal_text(double v);

}  // namespace moe_compute::json
