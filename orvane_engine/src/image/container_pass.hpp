// A log pass that hands every container to one callable: the fat image and
// pack builds read the log whole, with no run skipping.
//
// Thread-safety: one pass per call, on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "orvane_engine/src/image/log_pass.hpp"

namespace orvane_engine::image {

template <class F>
class EachContainer final : public PassVisitor {
 public:
  explicit EachContainer(F f) : f_(std::move(f)) {}
  IoStatus container(uint64_t offset, const uint8_t* c) override { return f_(offset, c); }
  IoStatus grid_cell_header(uint64_t, const uint8_t*) override { return {}; }

 private:
  F f_;
};

// The pass reads whole pages: a covered end inside a page reads that page,
// and the callable drops what lies past the end. `end` 0 reads to the
// log's end. `ahead` as for log_pass.
template <class F>
IoResult<PassEnd> each_container(const std::string& path, uint64_t end, F f,
                                 PassReadAhead ahead = PassReadAhead::kNone) {
  EachContainer<F> v(std::move(f));
  return log_pass(path, 0, page_ceil(end), RunClassifier{}, v, nullptr, ahead);
}

}  // namespace orvane_engine::image
