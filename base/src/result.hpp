// One value-or-text result: a value, or the text of the error that kept it
// from being made. Errors that the caller's data can cause travel as these,
// never as exceptions; the NIF layer answers one as {ok, V} or
// {error, <<Text>>}.
//
// A plain value type: no shared state; thread-safety is that of T.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The error side: the whole text of the report.
struct Error {
  std::string text;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok().
  const std::string& error() const { return std::get<1>(v_); }
  std::string take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, std::string> v_;
};

// A value, or an error of a richer type than a text (an OS error with its
// kind, say) for callers that act on what went wrong. `Outcome<void, E>` only
// says whether it worked.
template <class T, class E>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok().
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Outcome<void, E> {
 public:
  Outcome() = default;
  Outcome(E error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return !error_.has_value(); }
  // REQUIRES: !ok().
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

// The value of a result that only says whether it worked.
struct Done {};
using Status = Result<Done>;
inline Status ok_status() { return Done{}; }

}  // namespace base
