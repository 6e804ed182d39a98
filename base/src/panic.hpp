// The one panic type: a call that must abort throws it. The NIF layer turns
// it (like any other exception) into the atom `nif_panicked`; engine code
// raises it where a broken invariant or a refused one-time value leaves
// nothing sensible to answer.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace base {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& text) { throw Panic(text); }

// A refused allocation that says what was asked for. It is a bad_alloc, so
// the NIF layer answers it as every refused allocation: the NIF's error where
// it has one, else `nif_panicked`. Never an abort: the VM must go on.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace base
