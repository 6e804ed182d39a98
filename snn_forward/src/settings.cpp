#include "snn_forward/src/settings.hpp"

#include <cstdlib>

namespace snn::settings {

std::optional<uint64_t> parse_fan_cores(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  if (value == 0) return std::nullopt;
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
