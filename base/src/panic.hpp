// The one panic type: a call that must abort throws it. The NIF layer turns
// it (like any other exception) into the atom `nif_panicked`; engine code
// raises it where a broken invariant or a refused one-time value leaves
// nothing sensible to answer.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& text) { throw Panic(text); }

}  // namespace base
