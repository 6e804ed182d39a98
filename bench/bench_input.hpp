// The input file of an I/O benchmark: the path a variable names, else a file
// made once in the temp folder and kept for later runs of the same size.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Fills the 1 MiB block that starts at byte `offset` of the file.
using BlockFill = std::function<void(std::vector<uint8_t>& block, uint64_t offset)>;

// Pseudo-random bytes (xorshift), the same for every run.
inline BlockFill random_fill() {
  return [s = uint64_t{0x9E3779B97F4A7C15ULL}](std::vector<uint8_t>& block, uint64_t) mutable {
    for (auto& b : block) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      b = static_cast<uint8_t>(s);
    }
  };
}

// `name` in the temp folder, `bytes` long; rewritten unless it already has
// that size. Answers "" when it cannot be made.
inline std::string make_input_file(const std::string& name, uint64_t bytes, BlockFill fill) {
  const std::string path = (std::filesystem::temp_directory_path() / name).string();
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == bytes) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    fill(block, done);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  ::fsync(fd);
  ::close(fd);
  return path;
}

// The path in the variable `env` when set and not empty, else the made file.
inline const std::string& input_file(const char* env, const std::string& name, uint64_t bytes, BlockFill fill) {
  static const std::string path = [&] {
    const char* given = std::getenv(env);
    return given != nullptr && *given != '\0' ? std::string(given) : make_input_file(name, bytes, std::move(fill));
  }();
  return path;
}

}  // namespace bench
