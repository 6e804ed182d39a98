/*
 * Runs the slot check on a second thread; verdict() joins it before handing out the result, so the
 * fields run() writes need no lock.
 */
#include "orvane_engine/src/opening/slot_check_beside.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace orvane_engine::opening {

SlotCheckBeside::SlotCheckBeside(std::string path, const image::ArithHeaderFacts& facts) : path_(std::move(path)) {
  // Only what the slots' judgement reads: the caller keeps the descriptor.
  facts_.slot_count = facts.slot_count;
  facts_.n_shards = facts.n_shards;
  facts_.shard_index = facts.shard_index;
  facts_.watermark = facts.watermark;
  try {
    // Started last, since run() reads path_ and facts_.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
}

SlotCheckBeside::~SlotCheckBeside() {
  // Destroying a joinable std::thread would terminate the process.
  if (thread_.joinable()) thread_.join();
}

void SlotCheckBeside::run() noexcept {
  try {
    why_ = image::arith_image_reads_disagreement(path_, facts_);
  } catch (const std::exception& e) {
    failure_ = e.what();
  } catch (...) {
    failure_ = "an unknown failure";
  }
}

const std::optional<std::string>& SlotCheckBeside::verdict() {
  // A joined thread is no longer joinable: without done_, a second call would run the check again.
  if (!done_) {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run();
    }
    done_ = true;
  }
  return why_;
}

}  // namespace orvane_engine::opening
