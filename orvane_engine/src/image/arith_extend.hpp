// The extension of a shard's arith image over the log tail written since its
// watermark: the tail's newest versions are folded into slot builders; new
// slots and slots that were empty are written in place, while a change to an
// occupied arith slot turns the extension into a whole rebuild under a
// scratch name. Ids no dense slot can hold go to the ID-run plane.
//
// In place, the files change in this order: plane runs, the vector arith
// image (slots, then header; or a whole rebuild), the arith image's slots,
// the zeroed old commit record, the new commit record, and last the arith
// header, whose slot count and watermark publish the extension. A kill at any
// point leaves either the old header (whose commit record then no longer
// matches, so the store recounts or rebuilds) or the new one.
//
// Thread-safety: the caller holds the shard's image-build mutex; per-thread
// state (context, changed-page list, rewritten-slot count) is thread-local.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/image/pending_slots.hpp"

namespace orvane_engine::image {

struct ExtendResult {
  uint64_t slot_count = 0;
  uint64_t watermark = 0;
  bool rebuilt = false;
  uint64_t commit_present = 0;
  uint64_t versioned = 0;
  uint64_t stub_kind = 0;
};

// What the extension needs of the ID-run plane beside the log.
class ExtendPlane {
 public:
  virtual ~ExtendPlane() = default;
  // No plane (nullopt), or whether its manifest is of version 2.
  virtual IoResult<std::optional<bool>> manifest_v2(const std::string& log_path) = 0;
  // Writes runs so that the plane answers these ids.
  virtual IoStatus runs_from_store(const std::string& log_path, std::span<const PlaneBoundRecord> records,
                                   uint64_t watermark, uint64_t highest_id, bool within_limit) = 0;
};

// The folded tail of one image.
struct SlotBuilder {
  // The pages of the base-region slots to write (the comparison's verdict),
  // ascending, once each: a tail of several appenders' fronts puts a million
  // slots there, which only the adoption's page list needs.
  std::vector<uint64_t> fresh_pages;
  PendingSlots pending;
  uint64_t base_count = 0;
  uint64_t highest_slot = 0;
  uint64_t highest_id = 0;
  // The slot digest of the older versions the comparison's kept entries
  // replace in their slots.
  uint64_t overwritten_digest = 0;
  bool non_empty = false;

  SlotBuilder() = default;
  SlotBuilder(uint64_t base, uint64_t highest_id_);
  uint64_t new_count() const { return non_empty ? std::max(highest_slot + 1, base_count) : base_count; }
  // What its writes change the image's slot digest by: every entry the
  // comparison kept, less the older versions they replace.
  uint64_t digest_change();
  // Whether a container was folded into a slot below the base count.
  bool touches_base() {
    pending.settle();
    return pending.count() > 0 && pending.slot(0) < base_count;
  }
};

struct TailContext {
  std::optional<std::pair<uint64_t, uint64_t>> partition;  // (n, index) when n >= 2
  SlotBuilder* vector = nullptr;
  SlotBuilder* arith = nullptr;
  uint64_t n = 1;
};

// The first page of an image file, read whole.
IoResult<AlignedBuf> read_page0(int fd);

// The publish steps of an extension, in their order; a test hook sees each
// one after it is written (crash tests end the process there).
enum class ExtendStep : uint8_t { kVectorWritten, kSlotsWritten, kOldCommitZeroed, kCommitWritten, kHeaderWritten };
inline void (*extend_step_hook)(ExtendStep) = nullptr;

// The changed-page list (page offsets, bit 62 for the vector image) that the
// last extension on this thread left for adoption.
std::vector<uint64_t>& arith_changed_pages();
// The rewritten-slot accumulator the refresh zeroes and takes.
uint64_t& arith_rewritten_slots();

// The tail scan of an extension, done ahead over pages a caller reads anyway
// (the open's tail replay), so that the extension does not read the tail a
// second time. Made for the image as it stands, it takes whole pages of the
// log in order from the page of the image's watermark and folds them as the
// extension's own scan would, up to the first page holding an all-zero
// container. An extension handed it uses what it folded when that is
// exactly what its own scan would fold (same image, same bound, same plane
// mode, this thread); otherwise it reads the tail itself. Only images of an
// unpartitioned store are folded ahead, and a tail holding a family-0xE
// container (a possible run header) is left to the extension's own scan.
//
// Thread-safety: one owner; page() and the extension run on the same thread.
class TailPrefold {
 public:
  TailPrefold(const std::string& image_path, const std::string& log_path, uint64_t n, ExtendPlane* plane);
  ~TailPrefold();
  TailPrefold(const TailPrefold&) = delete;
  TailPrefold& operator=(const TailPrefold&) = delete;

  // The log's whole page at `at` (4096 bytes at `page`).
  void page(uint64_t at, const uint8_t* page);
  // Whether pages are still taken (false once it gave up or met the end).
  bool taking() const;

  struct State;
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// `log_limit`, when not 0, bounds the log read (a live engine passes its
// durable end: past it lie appends that are not acknowledged yet).
// `slots_direct` lets long slot runs go with O_DIRECT (SlotRunWriter); a
// live engine's refresh clears it: its slot writes then go through the page
// cache and reach the device as the kernel writes them back, not inside the
// window where appends wait on the same device for their acknowledgement.
IoResult<ExtendResult> extend_arith_node_store(const std::string& image_path, const std::string& log_path, uint64_t n,
                                               uint64_t shard_index, bool judge_by_slots, bool recount_totals,
                                               ExtendPlane* plane = nullptr, const RunClassifier& runs = {},
                                               uint64_t log_limit = 0, TailPrefold* fed = nullptr,
                                               bool slots_direct = true);

// Folds [start, end) of the log; answers the new watermark.
IoResult<uint64_t> arith_tail_scan(const std::string& log_path, uint64_t start, uint64_t end, uint8_t admission,
                                   PassCounts& counts, TailContext& ctx, const RunClassifier& runs = {});
void arith_slot_fold(TailContext& ctx, uint64_t offset, const uint8_t* c);
IoResult<uint64_t> arith_slot_compare(SlotBuilder& b, int fd, bool generation_guard);
// The comparison's reads: at most this many bytes at once, over touched
// pages at most kCompareGap apart.
inline constexpr uint64_t kCompareWindow = 1ull << 20;
inline constexpr uint64_t kCompareGap = 16 * kPage;
// Writes the bytes of runs of slots at their offsets through `fd`; when
// `direct_path` names the same file, the whole pages inside a long run go
// with O_DIRECT through a page-aligned staging buffer instead (the page cache
// of a fresh region costs more than the device write), the partial pages at
// either end through `fd`. Where O_DIRECT is refused, everything goes
// through `fd`. The file's bytes are the same either way.
class SlotRunWriter {
 public:
  SlotRunWriter(int fd, std::string direct_path);
  IoStatus write(const uint8_t* src, uint64_t len, uint64_t off);

 private:
  bool direct_ready();

  int fd_;
  std::string direct_path_;
  bool tried_ = false;
  UniqueFd direct_;
  AlignedBuf stage_{0};
};
// Whole pages a run needs before its middle goes with O_DIRECT, and the
// staging buffer's size.
inline constexpr uint64_t kSlotRunDirectMin = 16 * kPage;
inline constexpr uint64_t kSlotRunStage = 4ull << 20;

// The window a buffered slot write patches and writes at once.
inline constexpr uint64_t kSlotWindow = 1ull << 20;

// `direct_path`, when not empty, names the file of `fd` for SlotRunWriter.
// Without it, dense stretches of slots are written a window at a time
// unless `coalesce` is false (a write per run of consecutive slots).
IoResult<uint64_t> arith_slots_write(SlotBuilder& b, int fd, const std::string& direct_path = {}, bool coalesce = true);
void changed_pages_note(std::span<const uint64_t> pages, uint64_t tag);
IoStatus image_header_write(int fd, const std::array<uint8_t, 64>& header);
// The commit record of an image of `slot_count` slots, with its slot
// digest and its store's identity when known.
IoStatus arith_commit_write(int fd, uint64_t slot_count, uint64_t versioned, uint64_t stub_kind, uint64_t watermark,
                            std::optional<uint64_t> slot_digest, std::optional<uint64_t> identity);
IoResult<PassCounts> arith_totals_recount(const std::string& log_path, uint64_t end,
                                          std::optional<std::pair<uint64_t, uint64_t>> partition,
                                          const RunClassifier& runs = {});
IoResult<std::pair<uint64_t, uint64_t>> image_rebuild_into(const std::string& log_path, const std::string& scratch,
                                                           const std::string& image_path, uint64_t n,
                                                           uint64_t shard_index, uint64_t tail_end, ImageKind kind,
                                                           bool vector_beside, const RunClassifier& runs = {});

// The image step of a checkpoint: extend "{log}.arith" when it exists;
// when it does not, or the extension fails, build the image(s) in full over
// [0, E), E = the log's page-rounded size, bounded by a non-zero durable end
// (which bounds the extension too).
// A failure whose text holds "REFUSED" is reported on standard error before
// the full build. Answers 0 (the image already covered the log), 1 (it was
// extended) or 2 (built in full), or the full build's error.
IoResult<uint8_t> arith_extend_or_build(const std::string& log_path, uint64_t n, uint64_t shard_index,
                                        uint64_t durable_end, ExtendPlane* plane = nullptr,
                                        PlaneFullBuildFeed* feed = nullptr, const RunClassifier& runs = {});

}  // namespace orvane_engine::image
