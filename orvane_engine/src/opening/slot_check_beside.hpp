// The image's slot check (its first slots and its commit record), read on a
// thread of its own while the open reads its tail.
//
// Both wait on the device, and the check's reads (a megabyte at a time) leave
// it idle between them: run beside the replay's walk they overlap. The open
// asks for the verdict before it writes anything or adopts the image, and a
// refusal then costs it only the walk it did in vain.
//
// Thread-safety: one owner; verdict() joins.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "orvane_engine/src/image/arith_file.hpp"

namespace orvane_engine::opening {

class SlotCheckBeside {
 public:
  // Starts arith_image_reads_disagreement of the image at `path` (whose
  // header and size rules held) with the slot count, partition and
  // watermark of `facts`; where no thread starts, verdict() runs it.
  SlotCheckBeside(std::string path, const image::ArithHeaderFacts& facts);
  ~SlotCheckBeside();
  SlotCheckBeside(const SlotCheckBeside&) = delete;
  SlotCheckBeside& operator=(const SlotCheckBeside&) = delete;

  // Why the slots disagree, or nothing, once the check is over. Asked once
  // or more.
  const std::optional<std::string>& verdict();
  // After verdict(): the check itself failed (no memory for its buffer, say)
  // and judged nothing; its text.
  const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  void run() noexcept;

  std::string path_;
  image::ArithHeaderFacts facts_;
  std::optional<std::string> why_;
  std::optional<std::string> failure_;
  std::thread thread_;
  bool done_ = false;
};

}  // namespace orvane_engine::opening
