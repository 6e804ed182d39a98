// The SENTINEL-CENSUS kind of the live scan, which the column sentinel
// census counts with.
//
// Thread-safety: as every LiveKind: one accumulator per sweep task.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane_engine/src/scan/scan_live.hpp"

namespace orvane_engine::column {

// The SENTINEL-CENSUS kind: family-0x1 containers whose u64 at the field
// offset is 2^64 - 1.
class SentinelCensusKind final : public scan::LiveKind {
 public:
  // A field offset above 56 panics.
  explicit SentinelCensusKind(uint64_t field_offset);
  uint64_t count() const { return count_; }
  std::unique_ptr<scan::LiveKind> partial() const override;
  void merge(const scan::LiveKind& part) override;
  void visit_run(const uint8_t* bytes, uint64_t len) override;
  void take_back(const uint8_t* c) override;

 private:
  uint64_t field_offset_;
  uint64_t count_ = 0;
};

}  // namespace orvane_engine::column
