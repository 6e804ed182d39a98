#include "base/src/os_error.hpp"

#include <cstring>

namespace base {

std::string os_error_text(int err) {
  // strerrordesc_np rather than strerror: no locale, no shared buffer.
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? std::string(desc) : "Unknown error " + std::to_string(err);
  text += " (os error " + std::to_string(err) + ")";
  return text;
}

}  // namespace base
