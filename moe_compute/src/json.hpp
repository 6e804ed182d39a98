// The JSON reader of the model library: tokenizer.json, config.json and the
// other model texts go through it.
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
#include <variant>
#include <vector>

namespace moe_compute {

// ---------------------------------------------------------------------------
// Fallible results: a value or a refusal text.

struct Err {
  std::string text;
};
inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Fallible {
 public:
  Fallible(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Fallible(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }
  std::string take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, std::string> v_;
};

struct Done {};
using Status = Fallible<Done>;
inline Status ok_status() { return Done{}; }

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
// UTF-8 checking with the position of the first fault.

// Where a byte string stops being UTF-8. error_len is the length of the
// invalid sequence (1 to 3), or 0 when the bytes end inside a sequence.
struct Utf8Fault {
  size_t valid_up_to;
  unsigned error_len;
};

// The value of one hexadecimal digit of either case, or -1.
int hex_digit(uint8_t b);

std::optional<Utf8Fault> utf8_check(std::span<const uint8_t> bytes);
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_text(const Utf8Fault& f);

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

}  // namespace moe_compute
