/*
 * Keeps a 64-byte identity record beside a log and carries its u64 into commit records and digest
 * seeds. store_identity_ensure first tries the plain read; failing that, it writes a scratch file,
 * renames it into place and reads it back. An identity travels as an optional, and zero is neither
 * drawn nor accepted from the file. The stamp and read helpers for commit records share one flag
 * bit and the u64 at offset 48.
 */
#include "orvane_engine/src/image/store_identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/src/place_digest.hpp"
#include "orvane_engine/src/image/arith_file.hpp"

namespace orvane_engine::image {

namespace {

inline constexpr uint64_t kIdentityMagic = file_magic("KORVELID");

std::optional<uint64_t> read_identity(int fd) {
  uint8_t b[64];
  auto got = pread_some(fd, b, sizeof b, 0);
  // The length test precedes the loads because a short read leaves the tail of b unset.
  if (!got.ok() || got.value() != sizeof b || load_u64(b) != kIdentityMagic || load_u64(b + 8) == 0) {
    return std::nullopt;
  }
  return load_u64(b + 8);
}

uint64_t draw() {
  uint64_t v = 0;
  while (v == 0) {
    // A failed or partial call puts v back to zero, so the loop draws again and half-filled bytes
    // never become an identity.
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = 0;
  }
  return v;
}

}  // namespace

std::optional<uint64_t> store_identity(const std::string& log_path) {
  const int fd = ::open(store_identity_path(log_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  return read_identity(fd);
}

std::optional<uint64_t> store_identity_ensure(const std::string& log_path) {
  if (auto known = store_identity(log_path)) return known;
  const std::string path = store_identity_path(log_path);
  // A file that is no identity (cut, overwritten) is replaced: the derived
  // files it named are built again under the new one.
  const std::string scratch = path + ".new";
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  uint8_t b[64] = {};
  store_u64(b, kIdentityMagic);
  store_u64(b + 8, draw());
  if (!pwrite_all(fd, b, sizeof b, 0).ok()) {
    (void)::unlink(scratch.c_str());
    return std::nullopt;
  }
  // The record is complete before the rename, which swaps the name in one step: an open of path
  // finds the old file or all 64 bytes, not a partial write.
  owned.reset();
  if (::rename(scratch.c_str(), path.c_str()) != 0) {
    (void)::unlink(scratch.c_str());
    return std::nullopt;
  }
  return store_identity(log_path);
}

void commit_identity_stamp(std::array<uint8_t, 64>& record, std::optional<uint64_t> identity) {
  if (!identity) return;
  // The OR keeps the other bits of byte 1.
  record[1] |= kCommitIdentity;
  store_u64(record.data() + 48, *identity);
}

std::optional<uint64_t> commit_identity_of(const uint8_t* record) {
  if ((record[1] & kCommitIdentity) == 0) return std::nullopt;
  return load_u64(record + 48);
}

std::optional<uint64_t> commit_identity_read(const std::string& image_path, uint64_t slot_count) {
  const int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  uint8_t rec[64];
  // The record lies where a slot numbered slot_count would start, so the caller must pass the
  // image's own count; the magic at byte 8 is checked before the record is believed.
  auto got = pread_some(fd, rec, sizeof rec, slot_offset(slot_count));
  if (!got.ok() || got.value() != sizeof rec || load_u64(rec + 8) != kArithCommitMagic) return std::nullopt;
  return commit_identity_of(rec);
}

uint64_t identity_seed(std::optional<uint64_t> identity) noexcept {
  return identity ? base::place_mix(*identity, ~uint64_t{0}) : 0;
}

std::optional<std::string> identity_disagreement(std::optional<uint64_t> expected, std::optional<uint64_t> carried) {
  // Without an expected identity anything carried is accepted: expected none with carried 7 gives
  // no reason, while expected 5 with carried none gives one.
  if (!expected) return std::nullopt;
  if (!carried) return "it carries no store identity (written before identities were kept)";
  if (*carried != *expected) {
    return "it belongs to another store (identity " + std::to_string(*carried) + ", this log's " +
           std::to_string(*expected) + ")";
  }
  return std::nullopt;
}

std::string log_path_of(const std::string& derived_path, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The size test keeps the subtraction from wrapping. With suffix ".col", "a.log.col" gives
  // "a.log"; a path without the suffix comes back unchanged.
  if (derived_path.size() >= n && derived_path.compare(derived_path.size() - n, n, suffix) == 0) {
    return derived_path.substr(0, derived_path.size() - n);
  }
  return derived_path;
}

}  // namespace orvane_engine::image
