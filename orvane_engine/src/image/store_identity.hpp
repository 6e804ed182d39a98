// The store identity: a random u64 drawn once for a log and kept beside it
// in "{log}.id" (magic KORVELID at 0, the identity at 8, zeros to 64). Every
// derived file that can be mistaken for another store's of the same shape
// carries it: the arith and vector images in their commit records (byte 1
// bit 1, the u64 at 48), the column store folded into each block's digest.
// A derived file of another identity, or of none while the log has one, is
// not this log's and is built again.
//
// A log without the file (written before identities were kept, or opened
// only for reading since) has no identity: its derived files are judged
// without one until a writable open draws it, and are then built again once.
//
// Thread-safety: the reads are pure; the draw runs under the log's write
// lock (a writable open), so one open at a time draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane_engine::image {

// "{log}.id".
inline std::string store_identity_path(const std::string& log_path) { return log_path + ".id"; }

// The identity kept beside the log, or nothing (no file, or not one).
std::optional<uint64_t> store_identity(const std::string& log_path);

// The identity, drawn and written first when the log has none. Nothing when
// it can be neither read nor written (a read-only directory).
std::optional<uint64_t> store_identity_ensure(const std::string& log_path);

// The commit record's identity field (byte 1 bit 1 and the u64 at 48).
inline constexpr uint8_t kCommitIdentity = 0x02;
void commit_identity_stamp(std::array<uint8_t, 64>& record, std::optional<uint64_t> identity);
std::optional<uint64_t> commit_identity_of(const uint8_t* record);

// The identity carried by the commit record of the image at `image_path`
// of `slot_count` slots, or nothing (none carried, or no record read).
std::optional<uint64_t> commit_identity_read(const std::string& image_path, uint64_t slot_count);

// What an identity adds to a digest that carries it (0 for none).
uint64_t identity_seed(std::optional<uint64_t> identity) noexcept;

// Why a derived file that carries `carried` is not the log's of identity
// `expected`, or nothing.
std::optional<std::string> identity_disagreement(std::optional<uint64_t> expected, std::optional<uint64_t> carried);

// The log of a derived file's path: the path less `suffix`.
std::string log_path_of(const std::string& derived_path, const char* suffix);

}  // namespace orvane_engine::image
