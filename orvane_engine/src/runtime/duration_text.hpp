// The one text form of an elapsed time in the engine's diagnostics and
// refusals: a number with its unit, the fraction only when it is not zero,
// as in "5.25s", "15s", "12.5ms", "250µs", "80ns".
//
// Thread-safety: a pure function.
#pragma once

#include <chrono>
#include <string>

namespace orvane_engine::runtime {

// Seconds from 1 s up, milliseconds from 1 ms, microseconds from 1 µs, else
// nanoseconds; the fraction keeps every digit down to the nanosecond and
// drops trailing zeros. A negative duration counts as 0.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace orvane_engine::runtime
