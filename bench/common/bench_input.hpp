// The input file of an I/O benchmark: the path a variable names, else a file
// made once in the temp folder and kept for later runs of the same size; and
// a plain read of it, the independent answer a benchmark checks its reader
// against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Hands the file's first `bytes` bytes (all when 0) to `visit` in 1 MiB
// blocks through ordinary buffered reads, then drops them from the page cache
// so that they leave no trace on the measured reads. False when the file
// cannot be read that far.
inline bool read_plain(const std::string& path, uint64_t bytes,
                       const std::function<void(const uint8_t* block, size_t len, uint64_t offset)>& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> block(1 << 20);
  uint64_t done = 0;
  bool ok = true;
  while (bytes == 0 || done < bytes) {
    const size_t want = bytes == 0 ? block.size() : static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      ok = bytes == 0;
      break;
    }
    visit(block.data(), static_cast<size_t>(n), done);
    done += static_cast<uint64_t>(n);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return ok;
}

// Whether `file` can be opened with O_DIRECT.
inline bool takes_direct(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace bench
