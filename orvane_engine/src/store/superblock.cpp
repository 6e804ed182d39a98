/*
 * Encodes, reads and writes the superblock as one fixed record of 64 bytes, and sets its dirty
 * flag before the log moves past a checkpoint. Reading goes through superblock_decode, which turns
 * anything it does not recognise into no record. SuperblockMark ties the two together: it reads
 * the record, changes the flag, writes it back synced, and remembers in an atomic that this is
 * done.
 */
#include "orvane_engine/src/store/superblock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::store {

namespace {

constexpr uint64_t kMagic = magic_u64("KORVELSB");

using io_conveyor::IoError;
using io_conveyor::IoStatus;

// Closes on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string superblock_path(std::string_view log_path) { return std::string(log_path) + ".sb"; }

std::array<uint8_t, kSuperblockBytes> superblock_encode(const Superblock& sb) {
  std::array<uint8_t, kSuperblockBytes> b{};
  // Offsets are fixed and values little-endian, and superblock_decode must use the same ones.
  // Magic, version, dirty and six 64-bit values take 8 + 4 + 4 + 48 = 64 bytes, so no room is left
  // for another field.
  store_le64(b.data(), kMagic);
  store_le32(b.data() + 8, kSuperblockVersion);
  store_le32(b.data() + 12, sb.dirty);
  store_le64(b.data() + 16, sb.durable_watermark);
  store_le64(b.data() + 24, sb.record_count);
  store_le64(b.data() + 32, sb.highest_id);
  store_le64(b.data() + 40, sb.respill_watermark);
  store_le64(b.data() + 48, sb.fat_image_length);
  store_le64(b.data() + 56, sb.coloc_watermark_n);
  return b;
}

std::optional<Superblock> superblock_decode(std::span<const uint8_t> b) {
  if (b.size() < kSuperblockBytes) return std::nullopt;
  if (load_le64(b.data()) != kMagic || load_le32(b.data() + 8) != kSuperblockVersion) return std::nullopt;
  Superblock sb;
  sb.dirty = load_le32(b.data() + 12);
  sb.durable_watermark = load_le64(b.data() + 16);
  sb.record_count = load_le64(b.data() + 24);
  sb.highest_id = load_le64(b.data() + 32);
  sb.respill_watermark = load_le64(b.data() + 40);
  sb.fat_image_length = load_le64(b.data() + 48);
  sb.coloc_watermark_n = load_le64(b.data() + 56);
  // A coloc watermark of 200 over a durable watermark of 100 clears these three fields only; the
  // dirty flag, count and highest id stay usable.
  if (sb.coloc_watermark_n > sb.durable_watermark) {
    sb.respill_watermark = 0;
    sb.fat_image_length = 0;
    sb.coloc_watermark_n = 0;
  }
  return sb;
}

std::optional<Superblock> superblock_read(std::string_view log_path) {
  const std::string path = superblock_path(log_path);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::array<uint8_t, kSuperblockBytes> b{};
  if (!io::pread_exact(f.fd, b.data(), b.size(), 0).ok()) return std::nullopt;
  return superblock_decode(b);
}

IoStatus superblock_write(std::string_view log_path, const Superblock& sb, bool durable) {
  if (sb.durable_watermark < sb.coloc_watermark_n) {
    return IoError::msg("superblock invariant violated: coloc_watermark_n " + std::to_string(sb.coloc_watermark_n) +
                            " > durable_watermark " + std::to_string(sb.durable_watermark),
                        IoError::Kind::kInvalidInput);
  }
  const std::array<uint8_t, kSuperblockBytes> b = superblock_encode(sb);
  const std::string path = superblock_path(log_path);
  // Opened without O_TRUNC, so an existing record is overwritten in place and the file is not
  // emptied first.
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  if (f.fd < 0) return IoError::os(errno);
  if (IoStatus w = io::pwrite_all(f.fd, b.data(), b.size(), 0); !w.ok()) return w;
  if (durable && ::fdatasync(f.fd) != 0) return IoError::os(errno);
  return {};
}

IoStatus SuperblockMark::mark_written(std::string_view log_path) {
  if (marked()) return {};
  base::MutexGuard g(lock_);
  // Another caller may have set the mark while this one waited for the lock; without this second
  // look each waiter would write and sync again.
  if (marked()) return {};
  // The last checkpoint's figures are carried over, so only the flag changes. The decode has
  // already cleared a coloc watermark that superblock_write would refuse.
  Superblock sb = superblock_read(log_path).value_or(Superblock{});
  sb.dirty = 1;
  IoStatus st = superblock_write(log_path, sb, /*durable=*/true);
  if (st.ok()) marked_.store(true, std::memory_order_release);
  return st;
}

}  // namespace orvane_engine::store
