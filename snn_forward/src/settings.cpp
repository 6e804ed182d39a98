/*
 * Parses the environment variable once, in a function static, and answers later calls from it.
 */
#include "snn_forward/src/settings.hpp"

#include <cstdlib>

#include "base/src/count_parse.hpp"

namespace snn::settings {

std::optional<uint64_t> parse_fan_cores(std::string_view text) noexcept {
  const std::optional<uint64_t> value = base::parse_count(text);
  // A failed parse compares unequal to 0 and passes through as nullopt.
  if (value == uint64_t{0}) return std::nullopt;
  return value;
}

std::optional<uint64_t> fan_cores() noexcept {
  static const std::optional<uint64_t> value = [] {
    const char* text = std::getenv(kFanCoresVar);
    return text == nullptr ? std::nullopt : parse_fan_cores(text);
  }();
  return value;
}

}  // namespace snn::settings
