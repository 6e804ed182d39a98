// Whether an append could have written what a log tail holds.
//
// An append refuses a batch whose vector runs are malformed (cell lines 0x48
// in order, then their RUN header 0x44, all in the batch) or that carries the
// grid store marker, and writes nothing of it. Containers of such a shape in
// a tail therefore come from no append of this store (a tool writing beside
// it, a copy gone wrong); replaying them would serve records nobody wrote.
// The judge follows the tail container by container, as the open's replay
// and the rebuild read it, and names the page at which such a shape starts:
// the replay stops there and leaves the bytes from there on untouched.
//
// What a crash leaves is not such a shape: a run cut where its writer's
// pages end (the rest of the run's extent unwritten, or sealed with pads)
// is torn, not malformed, so a run broken at a page boundary, or a line
// that begins a page without its run before it, is passed over. Other
// writers than the appends are passed over too: a RUN header alone (a
// relocation moves headers, never lines) and the blocks of a CELL object
// (a block header 0x48 subtype 4, then its data lines, subtype 7, in
// order), which the object put writes.
//
// Only a log the engine has written is judged: one with a superblock (every
// append marks it before its first byte). A log without one was laid out
// by some other writer and is read as it is.
//
// Thread-safety: a judge belongs to one walk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::opening {

class AppendShapeJudge {
 public:
  // Judges the containers of the whole pages at or past `from` (earlier
  // ones are passed over: an append starts on a page). Only for a log that
  // holds no grid runs.
  explicit AppendShapeJudge(uint64_t from = 0);

  // The container at log offset `at` (offsets ascending, one container each,
  // none all zero). False once the tail is judged foreign: refused_page()
  // and why() say where and why; later calls change nothing.
  bool feed(uint64_t at, const uint8_t* c);
  // Whether feed(at, c) can judge anything of `c` (a caller stepping
  // through a long tail skips the call otherwise).
  bool wants(const uint8_t* c) const noexcept {
    return mode_ != Mode::kNone || c[kAtKind] == kKindCellLine || c[kAtKind] == kKindVectorRun ||
           container_family(c) == kFamilyTx;
  }
  // The data ended (an all-zero container, or the end of the walk): a run
  // still open there is torn.
  void end() { reset(); }

  bool refused() const noexcept { return refused_page_ != UINT64_MAX; }
  uint64_t refused_page() const noexcept { return refused_page_; }
  const std::string& why() const noexcept { return why_; }

 private:
  enum class Mode : uint8_t { kNone, kLines, kObjectBlock, kSkipLines };
  void reset();
  // A shape no append writes, met at `at` (the run it belongs to began at `start`).
  void refuse(uint64_t start, std::string text);
  // The collected run is complete or broken: judges it with the append's rules.
  void judge_run();
  bool at_page_start(uint64_t at) const;

  uint64_t from_;
  Mode mode_ = Mode::kNone;
  uint64_t start_ = 0;           // line 0 of the run being collected
  std::vector<uint8_t> run_;     // its containers, as an append would have passed them
  uint64_t object_left_ = 0;     // kObjectBlock: data lines still due
  uint64_t object_next_ = 0;     // kObjectBlock: the next data line's ordinal
  uint32_t object_gen_ = 0;
  uint64_t refused_page_ = UINT64_MAX;
  std::string why_;
};

// "[shard] ... the page at P holds what no append writes ..." on standard
// error: what the open's replay stopped at.
void append_shape_cap_note(std::string_view log_path, uint64_t page, std::string_view why, uint64_t file_size);

}  // namespace orvane_engine::opening
