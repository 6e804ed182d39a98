// The scans' twelve comparison operators, written out plainly for the tests
// to check the engine's answers against: 0..3 unsigned >, >=, <, <=; 4 and 10
// ==; 5 and 11 !=; 6..9 signed >, >=, <, <=.
#pragma once

#include <cstdint>

namespace cmp_model {

inline bool passes(uint8_t op, uint64_t v, uint64_t t) {
  const auto a = static_cast<int64_t>(v), b = static_cast<int64_t>(t);
  switch (op) {
    case 0: return v > t;
    case 1: return v >= t;
    case 2: return v < t;
    case 3: return v <= t;
    case 4: case 10: return v == t;
    case 5: case 11: return v != t;
    case 6: return a > b;
    case 7: return a >= b;
    case 8: return a < b;
    case 9: return a <= b;
  }
  return false;
}

}  // namespace cmp_model
