#include "orvane_engine/src/opening/append_shape.hpp"

#include <algorithm>
#include <cstdio>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/write/append_validate.hpp"

namespace orvane_engine::opening {

namespace {

constexpr uint64_t kPage = kPageBytes;

// A CELL object's block: its header (kind 0x48, subtype 4, ordinal 0) names
// its block index below the object's block count (at most 315) and the data
// lines (subtype 7, ordinals 1, 2, ...) that follow it.
constexpr uint8_t kObjectBlockHeader = 4;
constexpr uint8_t kObjectBlockData = 7;
constexpr uint64_t kObjectBlocksMax = 315;

bool object_block_header(const uint8_t* c) {
  const uint64_t block = load_le64(c + 16), blocks = load_le64(c + 24);
  return c[kAtKind] == kKindCellLine && c[kAtSubtype] == kObjectBlockHeader && container_u16(c) == 0 &&
         blocks >= 1 && blocks <= kObjectBlocksMax && block < blocks;
}

uint64_t object_block_lines(const uint8_t* header) { return load_le64(header + 32); }

bool object_block_data(const uint8_t* c, uint64_t ordinal, uint32_t generation) {
  return c[kAtKind] == kKindCellLine && c[kAtSubtype] == kObjectBlockData && container_u16(c) == ordinal &&
         container_generation(c) == generation;
}

}  // namespace

AppendShapeJudge::AppendShapeJudge(uint64_t from) : from_((from + kPage - 1) / kPage * kPage) {}

bool AppendShapeJudge::at_page_start(uint64_t at) const { return at % kPage == 0; }

void AppendShapeJudge::reset() {
  mode_ = Mode::kNone;
  run_.clear();
  object_left_ = 0;
}

void AppendShapeJudge::refuse(uint64_t start, std::string text) {
  refused_page_ = std::max(start / kPage * kPage, from_);
  why_ = std::move(text);
  reset();
}

void AppendShapeJudge::judge_run() {
  const uint64_t n = run_.size() / kContainerBytes;
  uint8_t* last = run_.data() + (n - 1) * kContainerBytes;
  // The engine stamps a written RUN header with the log offset of its line 0;
  // the append it came from carried none.
  if (last[kAtKind] == kKindVectorRun && n > 1 && load_le64(last + kRunAtLocator) == start_) {
    store_le64(last + kRunAtLocator, 0);
  }
  auto rules = write::run_header_rules_check(run_.data(), run_.size());
  if (rules.ok()) return reset();
  const write::RunRuleViolation& v = rules.error();
  refuse(start_, "RUN_TORN_AT_APPEND: the container at " + std::to_string(start_ + v.container * kContainerBytes) +
                     " (vector " + std::to_string(v.vector) + "): " + std::string(v.message));
}

bool AppendShapeJudge::feed(uint64_t at, const uint8_t* c) {
  if (refused()) return false;
  if (at < from_) return true;
  const uint8_t kind = c[kAtKind];
  switch (mode_) {
    case Mode::kLines: {
      const uint8_t* line0 = run_.data();
      if (run_.size() == kContainerBytes && object_block_header(line0)) {
        // A block header, then its data lines: an object put's block.
        const uint64_t lines = object_block_lines(line0);
        if (lines >= 1 && object_block_data(c, 1, container_generation(line0))) {
          mode_ = Mode::kObjectBlock;
          object_gen_ = container_generation(line0);
          object_left_ = lines - 1;
          object_next_ = 2;
          if (object_left_ == 0) reset();
          return true;
        }
        if (lines == 0 && kind != kKindVectorRun) {
          reset();
          break;
        }
      }
      const bool full = run_.size() / kContainerBytes > kMaxRunLines;
      if (kind == kKindCellLine && container_u16(c) != 0 && !full) {
        run_.insert(run_.end(), c, c + kContainerBytes);
        return true;
      }
      if (kind != kKindVectorRun && !full && at_page_start(at)) {
        // The run's writer stopped at a page it did not finish.
        reset();
        break;
      }
      run_.insert(run_.end(), c, c + kContainerBytes);
      judge_run();
      return !refused();
    }
    case Mode::kObjectBlock:
      if (object_block_data(c, object_next_, object_gen_)) {
        ++object_next_;
        if (--object_left_ == 0) reset();
        return true;
      }
      // A block cut short is the put's to judge: its head names it.
      reset();
      break;
    case Mode::kSkipLines:
      if (kind == kKindCellLine && container_u16(c) != 0) return true;
      reset();
      // The torn run's own header closes it.
      if (kind == kKindVectorRun) return true;
      break;
    case Mode::kNone:
      break;
  }
  if (container_is_grid_store_marker(c)) {
    refuse(at, "grid_marker_refused: the container at " + std::to_string(at) +
                   " is the grid store marker, which only a grid open writes");
    return false;
  }
  if (kind == kKindCellLine && container_u16(c) == 0) {
    mode_ = Mode::kLines;
    start_ = at;
    run_.assign(c, c + kContainerBytes);
    return true;
  }
  // A header alone is a relocated one: a relocation moves a run's header
  // (its locator names the lines), never its lines.
  if (kind == kKindVectorRun) return true;
  if (kind == kKindCellLine) {
    // A line that begins a page continues a run whose earlier pages were
    // not written: torn, not malformed.
    if (at_page_start(at)) {
      mode_ = Mode::kSkipLines;
      return true;
    }
    start_ = at;
    run_.assign(c, c + kContainerBytes);
    judge_run();
    return !refused();
  }
  return true;
}

void append_shape_cap_note(std::string_view log_path, uint64_t page, std::string_view why, uint64_t file_size) {
  std::fprintf(stderr,
               "[shard] %.*s: the page at %llu holds what no append writes (%.*s); the open reads the log up to "
               "there and leaves the %llu bytes from there on untouched\n",
               static_cast<int>(log_path.size()), log_path.data(), static_cast<unsigned long long>(page),
               static_cast<int>(why.size()), why.data(),
               static_cast<unsigned long long>(file_size > page ? file_size - page : 0));
}

}  // namespace orvane_engine::opening
