// spikel's settings from the environment, in one place.
//
// KORVEL_FAN_CORES: the number of threads saops_bench/7 spreads its rows
// over. Read once, at first use, and kept for the life of the process; a
// value that does not parse (see parse_fan_cores) is ignored without a
// message. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace snn::settings {

inline constexpr const char* kFanCoresVar = "KORVEL_FAN_CORES";

// A count (base::parse_count) of at least 1: one optional leading '+', then
// only the digits 0 to 9. White space, a sign other than one leading '+', an
// empty text, 0 and values past 2^64 - 1 give nullopt. Looks at each
// character once and stops at the first that cannot belong, so any length of
// text is cheap.
std::optional<uint64_t> parse_fan_cores(std::string_view text) noexcept;

// KORVEL_FAN_CORES, parsed; nullopt when unset or ignored.
std::optional<uint64_t> fan_cores() noexcept;

}  // namespace snn::settings
