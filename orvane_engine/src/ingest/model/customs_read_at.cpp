/*
 * Turns a customs range read into an all-or-nothing read: the length is checked before any read
 * starts, and a failed or short read becomes an error naming the path, offset and length.
 */
#include "orvane_engine/src/ingest/model/customs_read_at.hpp"

namespace orvane_engine::ingest {

base::Result<CustomsSpan> customs_read_at(const std::string& path, uint64_t offset, uint64_t length,
                                          const CustomsDest& dest) {
  const std::string what = path + " @" + std::to_string(offset) + " x " + std::to_string(length) + " B";
  if (length == 0 || length > kRunMaxBytes) {
    return base::error("model_ingest_bad_range: " + what + " (cap " + std::to_string(kRunMaxBytes) + ")");
  }
  // An end past 2^64 wraps and reads as a reversed range.
  base::Result<CustomsSpan> got = customs_range_read_into(path, offset, offset + length, dest);
  if (!got.ok()) return base::error("model_ingest_read: " + what + ": " + got.error());
  // A read that meets the end of the file can succeed with fewer bytes, so success alone does not
  // prove the range is whole.
  if (got.value().length < length) {
    return base::error("model_ingest_read: " + what + ": the file ends after " + std::to_string(got.value().length) +
                       " B of it");
  }
  return got;
}

}  // namespace orvane_engine::ingest
