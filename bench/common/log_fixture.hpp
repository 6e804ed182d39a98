// Shard logs for the store benchmarks, written with plain file writes: node
// records of generation 1 numbering ids from 1, each container's payload a
// function of its id, so a check can tell the bytes of any id from the id
// alone. Also the small file helpers those benchmarks share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

inline constexpr uint64_t kLogMiB = 1ull << 20;
inline constexpr uint64_t kRecordBytes = 64;

// Ends the program with "<program>: <what>".
[[noreturn]] inline void fixture_die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// The container of id `id` as the fixture writes it.
inline void fill_record(uint8_t* c, uint64_t id) {
  c[0] = 0x10;
  c[1] = 0;
  const uint32_t gen = 1;
  std::memcpy(c + 2, &gen, 4);
  c[6] = c[7] = 0;
  std::memcpy(c + 8, &id, 8);
  for (size_t k = 16; k < kRecordBytes; ++k) c[k] = static_cast<uint8_t>(id * 131 + k * 7);
}

// Writes the records of ids [first, first + bytes / 64) at log offset
// 64 (first - 1), then syncs.
inline void write_records(const char* program, const std::string& path, uint64_t first, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fixture_die(program, "cannot create " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> buf(kLogMiB);
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t len = std::min<uint64_t>(kLogMiB, bytes - done);
    const uint64_t id0 = first + done / kRecordBytes;
    for (uint64_t i = 0; i < len / kRecordBytes; ++i) fill_record(buf.data() + kRecordBytes * i, id0 + i);
    const auto at = static_cast<off_t>(kRecordBytes * (id0 - 1));
    if (::pwrite(fd, buf.data(), len, at) != static_cast<ssize_t>(len)) fixture_die(program, "short write to " + path);
    done += len;
  }
  if (::fsync(fd) != 0) fixture_die(program, "fsync of " + path + " failed");
  ::close(fd);
}

// Written back and out of the page cache.
inline void drop_cached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The folder a benchmark's stores go to: the environment's `env_var`, else /tmp.
inline std::string bench_dir(const char* env_var) {
  const char* d = std::getenv(env_var);
  return d != nullptr && *d != 0 ? d : "/tmp";
}

// Removes a store: its log and every file beside it whose name begins with the
// log's (images, superblock, run and relocation files, scratch files).
inline void remove_store(const std::string& log) {
  const std::filesystem::path p(log);
  const std::string name = p.filename().string();
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (f.path().filename().string().starts_with(name)) std::filesystem::remove(f.path(), ec);
  }
}

}  // namespace bench
