#include "orvane_engine/src/store/reloc_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::store {

namespace {

static_assert(std::is_trivially_copyable_v<RelocPair> && sizeof(RelocPair) == kRelocRecord && offsetof(RelocPair, to) == 8);

constexpr char kMagic[8] = {'K', 'R', 'V', 'L', 'R', 'E', 'L', 'C'};

void put_u64(uint8_t* at, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void put_header(uint8_t* at) {
  std::memset(at, 0, kRelocHeader);
  std::memcpy(at, kMagic, 8);
  put_u64(at + 8, 1);
}

io::IoError os_error() { return io::IoError::os(errno); }

io::IoStatus pwrite_whole(int fd, const uint8_t* data, uint64_t len, uint64_t at) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return io::IoError::os(EIO);
    data += n;
    len -= static_cast<uint64_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// Writes `records` at `at`, after the header when `header`, in one write.
io::IoStatus write_records(int fd, std::span<const RelocPair> records, bool header, uint64_t at) {
  if constexpr (std::endian::native == std::endian::little) {
    // The pairs in memory are already the records' bytes: written as they
    // stand, with no copy of a large rewrite's list.
    if (!header) return pwrite_whole(fd, reinterpret_cast<const uint8_t*>(records.data()), kRelocRecord * records.size(), at);
  }
  uint8_t head[kRelocHeader];
  put_header(head);
  std::vector<uint8_t> buf;
  if (header) buf.assign(head, head + kRelocHeader);
  const size_t first = buf.size();
  buf.resize(first + kRelocRecord * records.size());
  uint8_t* p = buf.data() + first;
  for (const RelocPair& r : records) {
    put_u64(p, r.from);
    put_u64(p + 8, r.to);
    p += kRelocRecord;
  }
  return pwrite_whole(fd, buf.data(), buf.size(), at);
}

std::string reloc_path(const ShardEngine& engine) { return engine.path + ".reloc"; }

}  // namespace

uint64_t reloc_next_record_at(uint64_t size) {
  if (size < kRelocHeader) return kRelocHeader;
  return kRelocHeader + (size - kRelocHeader) / kRelocRecord * kRelocRecord;
}

io::IoResult<uint64_t> reloc_record(ShardEngine& engine, std::span<const RelocPair> pairs, std::vector<uint64_t>* full) {
  const std::string path = reloc_path(engine);
  auto kept = engine.store->live.mark_relocated(pairs, [&](std::span<const RelocPair> records) -> io::IoStatus {
    // Opened as it stands first (the file exists after the first record): an
    // open that may create can take the directory's lock for writing, where
    // the shards' other files are opened and written too.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return os_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      io::IoError e = os_error();
      (void)::close(fd);
      return e;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file too short for its header is started again: readers ignore it.
    const bool header = size < kRelocHeader;
    const uint64_t at = header ? 0 : reloc_next_record_at(size);
    io::IoStatus w = write_records(fd, records, header, at);
    (void)::close(fd);
    return w;
  }, full);
  if (!kept.ok()) return kept.error();
  engine.relocations_recorded.fetch_add(kept.value(), std::memory_order_relaxed);
  return kept.value();
}

}  // namespace orvane_engine::store
