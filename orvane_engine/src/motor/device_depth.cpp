/*
 * Turns a device number into a sysfs path and reads queue figures from it. Depth and tag lookups
 * both try the device's own directory first and then its parent, passing over what cannot be read
 * or parsed. Depth ends in a fixed default; tags may end in nullopt, which device_tags_cached
 * remembers as well.
 */
#include "orvane_engine/src/motor/device_depth.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/src/count_parse.hpp"
#include "base/src/file_read.hpp"

namespace orvane_engine::motor {

namespace {

// A device whose queue sysfs does not tell.
constexpr uint64_t kDefaultDepth = 64;

}  // namespace

std::optional<uint64_t> depth_from_nr_requests(std::string_view text) {
  const std::optional<uint64_t> n = base::parse_count(base::trim_ascii_space(text));
  if (!n) return std::nullopt;
  // Clamping follows parsing, so 4 becomes 8 and 4096 becomes 1024, while text that is not a count
  // has already returned nullopt.
  return std::clamp<uint64_t>(*n, 8, 1024);
}

// Both numbers are 32 bits wide.
uint64_t device_major(uint64_t dev) noexcept { return ((dev >> 8) & 0xFFF) | ((dev >> 32) & 0xFFFFF000u); }
// Device number 0x10305 splits into major 0x103 (259) and minor 5.
uint64_t device_minor(uint64_t dev) noexcept { return (dev & 0xFF) | ((dev >> 12) & 0xFFFFFF00u); }

uint64_t device_queue_depth(uint64_t dev, std::string_view root) {
  const std::string base =
      "/sys/dev/block/" + std::to_string(device_major(dev)) + ":" + std::to_string(device_minor(dev));
  // The base path is a symlink, so /.. is the parent of the directory it points to: for a
  // partition, the whole disk.
  for (const char* suffix : {"", "/.."}) {
    const base::Result<std::string> text = base::read_file_under(root, base + suffix + "/queue/nr_requests", 4096);
    if (!text.ok()) continue;
    if (const std::optional<uint64_t> d = depth_from_nr_requests(text.value())) return *d;
  }
  return kDefaultDepth;
}

std::optional<uint64_t> device_hw_tags(uint64_t dev, std::string_view root) {
  const std::string base =
      "/sys/dev/block/" + std::to_string(device_major(dev)) + ":" + std::to_string(device_minor(dev));
  for (const char* suffix : {"", "/.."}) {
    const std::string mq = base + suffix + "/mq";
    std::error_code ec;
    std::filesystem::directory_iterator it(std::string(root) + mq, ec);
    if (ec) continue;
    uint64_t tags = 0;
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const base::Result<std::string> text = base::read_file_under(root, mq + "/" + name + "/nr_tags", 4096);
      if (!text.ok()) continue;
      const std::optional<uint64_t> n = base::parse_count(base::trim_ascii_space(text.value()));
      // The sum saturates at UINT64_MAX instead of wrapping to a small count.
      if (n && *n > 0) tags = *n > UINT64_MAX - tags ? UINT64_MAX : tags + *n;
    }
    if (tags > 0) return tags;
  }
  return std::nullopt;
}

std::optional<uint64_t> device_tags_cached(uint64_t dev) {
  // Never destroyed: pool threads may still ask while the process exits.
  static std::mutex* const mu = new std::mutex;
  static auto* const known = new std::vector<std::pair<uint64_t, std::optional<uint64_t>>>;
  // The lock stays held across the sysfs read, so two threads asking about a new device cannot
  // both read it and add it twice.
  const std::lock_guard<std::mutex> lock(*mu);
  for (const auto& [d, tags] : *known) {
    if (d == dev) return tags;
  }
  const std::optional<uint64_t> tags = device_hw_tags(dev, "");
  known->emplace_back(dev, tags);
  return tags;
}

}  // namespace orvane_engine::motor
