/*
 * Brings an arith image, and the vector image beside it, up to date with the log written since the
 * image's watermark. A log pass feeds a scan, which sorts the tail's containers into pending slot
 * builders or the thread's over-limit map. The extension then compares the builders with the base,
 * gives the collected ids to the plane, and writes the vector image before the arith image. An
 * arith slot that would have to be rewritten leads to a rebuild from the log instead. Modes and
 * counters live in the thread's ArithBuildContext, so scan and extension must share one thread.
 * Pages folded ahead can replace the scan.
 */
#include "orvane_engine/src/image/arith_extend.hpp"

#include "orvane_engine/src/image/store_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::image {

// highest_slot is an index and cannot say "none" by itself, so non_empty carries that. A base of 5
// slots starts with highest_slot 4; a base of 0 starts with 0 and non_empty false, and the first
// container folded then sets highest_slot outright instead of taking a maximum.
SlotBuilder::SlotBuilder(uint64_t base, uint64_t highest_id_)
    : base_count(base), highest_slot(base == 0 ? 0 : base - 1), highest_id(highest_id_), non_empty(base != 0) {}

// The list belongs to the calling thread and extend_arith_node_store clears it on entry, so it has
// to be read on the folding thread before the next fold there.
std::vector<uint64_t>& arith_changed_pages() {
  static thread_local std::vector<uint64_t> pages;
  return pages;
}

// The extension adds to this count and does not reset it, so the figure for a single fold is the
// difference between two readings.
uint64_t& arith_rewritten_slots() {
  static thread_local uint64_t slots = 0;
  return slots;
}

// Puts one container into the builder of the image it belongs to. An own id takes slot g / n: for
// shard 1 of 4, id 9 lands in arith slot 2. An id of neither route is not dropped here but stays
// with the arith builder, which is why container() turns such placed containers away before
// calling.
void arith_slot_fold(TailContext& ctx, uint64_t offset, const uint8_t* c) {
  uint64_t g = container_id(c);
  SlotBuilder* b = ctx.arith;
  uint64_t h = g / std::max<uint64_t>(ctx.n, 1);
  if (ctx.partition && ctx.partition->first >= 2 && g % ctx.partition->first != ctx.partition->second) {
    uint64_t n = ctx.partition->first;
    uint64_t i = ctx.partition->second;
    // Vector slots follow blocks of 16 ids, dealt out to the shards in turn. Ids below 16 take
    // slots 0 to 15 on whichever shard does not own them by remainder, and the later blocks start
    // at slot 16. For shard 1 of 4, id 86 is in block 5, 5 % 4 is 1, and its slot is (5 / 4) * 16
    // + 16 + 6 = 38.
    if (g < 16 || (g >> 4) % n == i) {
      b = ctx.vector;
      h = g < 16 ? (g & 0xF) : ((g >> 4) / n) * 16 + 16 + (g & 0xF);
    }
  }
  // The builder is null when the image of that route is not in use; the container then leaves no
  // trace in either builder.
  if (b == nullptr) return;
  b->pending.put(h, offset, container_generation(c), slot_image_of(c));
  b->highest_slot = b->non_empty ? std::max(b->highest_slot, h) : h;
  b->highest_id = std::max(b->highest_id, g);
  b->non_empty = true;
}


IoResult<AlignedBuf> read_page0(int fd) {
  AlignedBuf page(kPage);
  auto st = pread_exact(fd, page.data(), kPage, 0);
  if (!st.ok()) return st.error();
  return page;
}

namespace {

// The most of a tail's reads one scan keeps for its images: a tail of new
// ids is its own images, so keeping its reads costs what copying them out
// would, without the copy. Past it, images are copied.
constexpr uint64_t kKeptTailBytes = 256ull << 20;

// Decides for each container of a tail whether it goes to a builder, to the over-limit map, or
// just into a counter. container() defines the result and containers() is a faster way to the same
// one, so a change to the routing or the counters in one must be made in the other. It holds
// references to the log path and the context, which must outlive it.
class TailScan : public PassVisitor {
 public:
  // With `keep`, a run's images stay in the pass's reads instead of being
  // copied into the pending store.
  TailScan(const std::string& log, uint8_t admission, TailContext& ctx, KeptWindows* keep = nullptr)
      : log_(log), admission_(admission), ctx_(ctx), keep_(keep) {}

  IoStatus container(uint64_t offset, const uint8_t* c) override {
    ArithBuildContext& bc = arith_build_context();
    uint64_t id = container_id(c);
    uint64_t d = ctx_.partition ? ctx_.partition->first : 1;
    // Counted before any routing, so containers of other shards count too; a non-zero count sets
    // bit 0x01 of the arith header's second flag byte.
    if (c[0] == 0x44) ++bc.kind44;
    if (is_tombstone(c) || is_edge(c)) {
      // Edges and tombstones have three fates: collected for the plane with route 1, folded into a
      // slot when they lie at or past plane_start, or passed over. dense_hit records that at least
      // one collected id would have fitted the dense slots, which the plane is told later.
      if (bc.edge_collect != 0) {
        bc.collect(id, container_generation(c), offset, container_family(c) == 0 ? 1 : 0, 1);
        if (id / d < kDenseSlotLimit) bc.dense_hit = 1;
      } else if (bc.plane_start != ArithBuildContext::kNoPlaneStart && offset >= bc.plane_start) {
        arith_slot_fold(ctx_, offset, c);
      }
      return {};
    }
    if (!is_placed(c)) return {};
    // One such container is enough to take bit 0x02 out of the header's second flag byte.
    if (container_family(c) == 0 || container_generation(c) >= 2) ++bc.rewrites;
    if (ctx_.partition) {
      auto [n, i] = *ctx_.partition;
      if (id % n != i) {
        // The vector route is counted even when admission keeps the container out: without a
        // vector image in use, a non-zero count sets bit 0x04 in the arith header, and that bit
        // later prevents an empty vector image from being started.
        if (id < 16 || (id >> 4) % n == i) {
          ++bc.vector_route;
          if (admission_ != 3) return {};
        } else {
          ++bc.foreign;
          return {};
        }
      }
    }
    // Slots at or past kDenseSlotLimit are not placed in the image. Their ids are collected with
    // route 0 and handed to the plane, and the highest of them is tracked without the family-zero
    // containers.
    if (id / d <= kDenseSlotLimit - 1) {
      arith_slot_fold(ctx_, offset, c);
      return {};
    }
    bool family_zero = container_family(c) == 0;
    bc.collect(id, container_generation(c), offset, family_zero ? 1 : 0, 0);
    if (!family_zero) bc.max_collected_id = std::max(bc.max_collected_id, id);
    return {};
  }
  // Node-class containers of this image's own ids whose slots follow one
  // another, side by side in the log (an append of consecutive ids), are
  // put as one run; every other container goes through container(), in
  // log order, so the builder ends as container() alone would leave it.
  IoStatus containers(uint64_t offset, const uint8_t* c, size_t count) override {
    // Runs are put straight into the arith builder, so without one the base class takes the call.
    if (ctx_.arith == nullptr) return PassVisitor::containers(offset, c, count);
    // An unpartitioned image's slot is the id itself: its loop does no
    // division (two a container cost more than the rest of the fold).
    if (!ctx_.partition && ctx_.n <= 1) return fold_stretch<false>(offset, c, count);
    return fold_stretch<true>(offset, c, count);
  }
  IoStatus grid_cell_header(uint64_t offset, const uint8_t* c) override {
    return newest_generation_insert(log_, container_id(c), container_generation(c), offset);
  }

 private:
  // Grows a run over [run, k) while each slot is one past the last, and puts it whole when the
  // sequence breaks. Unpartitioned ids 100, 101, 102, 200 give a put of 3 containers at slot 100,
  // made on meeting 200, and a put of 1 at slot 200 after the loop. On shard 1 of 4, ids 5, 9, 13
  // are slots 1, 2, 3 and so one run.
  template <bool kShards>
  IoStatus fold_stretch(uint64_t offset, const uint8_t* c, size_t count) {
    SlotBuilder* b = ctx_.arith;
    ArithBuildContext& bc = arith_build_context();
    const uint64_t n = ctx_.partition ? ctx_.partition->first : 0;
    const uint64_t own = ctx_.partition ? ctx_.partition->second : 0;
    const uint64_t d = ctx_.partition ? n : 1;
    const uint64_t div = std::max<uint64_t>(ctx_.n, 1);
    size_t run = 0;  // the run's first container
    size_t k = 0;
    uint64_t run_slot = 0, next_slot = 0, run_highest_id = 0;
    // Kept apart from the context's counters, which container() raises directly. Both exits add
    // them in, and a new exit would have to do the same.
    uint64_t kind44 = 0, rewrites = 0;
    const auto flush = [&](size_t to) {
      if (to == run) return;
      // A kept run points into the memory of c, so its window is claimed at once; arith_tail_scan
      // later hands the windows to the pending store that holds those pointers.
      if (keep_ != nullptr && keep_->room()) {
        b->pending.put_kept_run(run_slot, offset + 64 * run, c + 64 * run, to - run);
        keep_->claim();
      } else {
        b->pending.put_run(run_slot, offset + 64 * run, c + 64 * run, to - run);
      }
      // next_slot must still be that of the run being put, so flush has to be called before the
      // loop moves next_slot on.
      b->highest_slot = b->non_empty ? std::max(b->highest_slot, next_slot - 1) : next_slot - 1;
      b->highest_id = std::max(b->highest_id, run_highest_id);
      b->non_empty = true;
    };
    for (; k < count; ++k) {
      const uint8_t* x = c + 64 * k;
      const uint64_t id = container_id(x);
      // Makes the same checks as container(): node class, own shard, slot under the dense limit. A
      // container that passes needs none of the other routes.
      const bool plain =
          node_class(x) && (!kShards || ((n == 0 || id % n == own) && id / d <= kDenseSlotLimit - 1)) &&
          (kShards || id <= kDenseSlotLimit - 1);
      if (plain) {
        const uint64_t h = kShards ? id / div : id;
        if (k == run || h != next_slot) {
          flush(k);
          run = k;
          run_slot = h;
          run_highest_id = 0;
        }
        next_slot = h + 1;
        run_highest_id = std::max(run_highest_id, id);
        if (x[0] == 0x44) ++kind44;
        // A plain container is never of family 0, so container()'s test for rewrites comes down to
        // the generation here.
        if (container_generation(x) >= 2) ++rewrites;
        continue;
      }
      // The run is put before container() sees this one, so the builder receives versions in log
      // order; otherwise a later version of a slot could arrive ahead of an earlier one. Setting
      // run to k + 1 leaves this container out of the next run.
      flush(k);
      run = k + 1;
      auto st = container(offset + 64 * k, x);
      if (!st.ok()) {
        bc.kind44 += kind44;
        bc.rewrites += rewrites;
        return st;
      }
    }
    flush(count);
    bc.kind44 += kind44;
    bc.rewrites += rewrites;
    return {};
  }

  // is_node_class, inline for the stretch's loop.
  static bool node_class(const uint8_t* c) {
    // Has to agree with is_node_class, or the two paths would place different containers. A first
    // byte of 0x41 passes and 0x48 does not. In family 0xE the second byte decides: 0x80 passes,
    // while 0x88 fails because 0x88 & 0x7C is 0x08.
    const uint8_t family = c[0] >> 4;
    if (family == 0x1) return true;
    if (family == 0x4) return c[0] != 0x48;
    return family == 0xE && (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 0x08;
  }

  const std::string& log_;
  uint8_t admission_;
  TailContext& ctx_;
  KeptWindows* keep_;
};

// The totals are kept by log_pass itself, so this visitor just accepts everything. It also leaves
// grid-cell headers out of the over-limit map.
class CountOnly : public PassVisitor {
 public:
  IoStatus container(uint64_t, const uint8_t*) override { return {}; }
  IoStatus grid_cell_header(uint64_t, const uint8_t*) override { return {}; }
};

// Saves the modes of this thread's context and restores them on return.
struct ModeScope {
  ArithBuildContext& ctx;
  uint8_t mode, edge;
  explicit ModeScope(ArithBuildContext& c) : ctx(c), mode(c.over_limit_mode), edge(c.edge_collect) {}
  // Runs on error returns as well. The counters, the map and max_collected_id are not restored;
  // they stay as the work left them.
  ~ModeScope() {
    ctx.over_limit_mode = mode;
    ctx.edge_collect = edge;
  }
};

// Called after the write it names has succeeded; without a hook it does nothing.
void step_done(ExtendStep step) {
  if (extend_step_hook != nullptr) extend_step_hook(step);
}

// kReuse extends the present vector image, kCreate starts an empty one, kRebuild builds it from
// the log, and kNone leaves the shard without one.
enum class VectorPlan : uint8_t { kNone, kReuse, kRebuild, kCreate };

}  // namespace

// Adds the tail's totals to `counts` instead of setting them, and does so on success alone. The
// value returned is where the pass really ended, and the extension takes that as its watermark
// rather than the `end` it asked for.
IoResult<uint64_t> arith_tail_scan(const std::string& log_path, uint64_t start, uint64_t end, uint8_t admission,
                                   PassCounts& counts, TailContext& ctx, const RunClassifier& runs) {
  KeptWindows keep(kKeptTailBytes);
  TailScan scan(log_path, admission, ctx, ctx.arith != nullptr ? &keep : nullptr);
  auto r = log_pass(log_path, start, end, runs, scan, arith_build_context().stop, PassReadAhead::kThreads,
                    ctx.arith != nullptr ? &keep : nullptr);
  // Whatever was put points into these reads, also when the pass failed.
  if (ctx.arith != nullptr) ctx.arith->pending.hold_windows(std::move(keep));
  if (!r.ok()) return r.error();
  counts.versioned += r.value().counts.versioned;
  counts.stub_kind += r.value().counts.stub_kind;
  return r.value().end;
}

struct TailPrefold::State {
  bool ok = false;      // still a fold an extension may use
  bool ended = false;   // a page with an all-zero container was met
  // Watermark, slot count and highest id as the header gave them. The extension compares all three
  // with the header it reads itself, so an image changed in between voids the fold.
  uint64_t w0 = 0, c0 = 0, m0 = 0;  // the image it folds for
  uint64_t next = 0;    // the page it takes next: all below it are folded
  uint8_t edge_collect = 0;
  uint64_t plane_start = 0;
  std::string log_path;
  std::optional<SlotBuilder> arith;
  ArithBuildContext ctx;  // the scan's context, swapped in while a page is folded
  PassCounts counts;
};

// Each early return leaves ok false. That is no error: the fold takes no pages and the extension
// scans the tail itself. Only an image that is shard 0 of 1 qualifies, a stored shard count of 0
// being read as 1.
TailPrefold::TailPrefold(const std::string& image_path, const std::string& log_path, uint64_t n, ExtendPlane* plane)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  if (n != 1) return;
  UniqueFd image(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.valid()) return;
  auto page0 = read_page0(image.get());
  if (!page0.ok()) return;
  const uint8_t* h = page0.value().data();
  if (!header_bytes_valid(h, kArithMagic)) return;
  if ((load_u64(h + 32) == 0 ? 1 : load_u64(h + 32)) != 1 || load_u64(h + 40) != 0) return;
  s.c0 = load_u64(h + 16);
  s.w0 = load_u64(h + 24);
  s.m0 = load_u64(h + 48);
  if (plane != nullptr) {
    auto manifest = plane->manifest_v2(log_path);
    if (!manifest.ok()) return;
    s.edge_collect = manifest.value().value_or(false) ? 1 : 0;
  }
  UniqueFd log(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log.valid()) return;
  auto size = file_size(log.get());
  if (!size.ok()) return;
  const uint64_t e = page_floor(size.value());
  s.arith.emplace(s.c0, s.m0);
  s.arith->pending.reserve(e > s.w0 ? std::min<uint64_t>((e - s.w0) / 64, 2000000) : 0);
  const ArithBuildContext& here = arith_build_context();
  s.plane_start = here.plane_start;
  s.ctx.plane_start = here.plane_start;
  s.ctx.over_limit_mode = kOverLimitCollect;
  s.ctx.edge_collect = s.edge_collect;
  // A watermark inside a page rounds down, since pages are taken whole: with pages of 4096 bytes,
  // 4160 starts the fold at 4096.
  s.next = page_floor(s.w0);
  s.log_path = log_path;
  s.ok = true;
}

TailPrefold::~TailPrefold() = default;

// A fold that has ended takes no more pages but remains usable, provided next equals the log end
// the extension works out.
bool TailPrefold::taking() const { return s_->ok && !s_->ended; }

void TailPrefold::page(uint64_t at, const uint8_t* p) {
  State& s = *s_;
  if (!taking()) return;
  // next promises that everything before it is folded, so a skipped, repeated or reordered page
  // ends the fold's use for good.
  if (at != s.next) {
    s.ok = false;
    return;
  }
  // The whole page is looked through before any of it is folded, so a page that stops the fold
  // leaves neither slots nor counts behind, and next still points at it.
  for (uint64_t k = 0; k < kPage; k += kSlotBytes) {
    const uint8_t* c = p + k;
    // The extension's scan ends at the page of the log end; a possible run
    // header needs the log store's classifier.
    if (container_is_zero(c)) {
      s.ended = true;
      return;
    }
    if (container_family(c) == 0xE) {
      s.ok = false;
      return;
    }
  }
  ArithBuildContext& here = arith_build_context();
  // TailScan finds its modes and counters through the thread's context, so the fold's own context
  // takes that place while the page is folded. The two swaps must stay paired with no return
  // between them, or the thread would go on with the fold's modes.
  std::swap(here, s.ctx);
  TailContext tail;
  tail.arith = &*s.arith;
  tail.n = 1;
  TailScan scan(s.log_path, 1, tail);
  for (uint64_t k = 0; k < kPage; k += kSlotBytes) {
    const uint8_t* c = p + k;
    // In a scan these two totals come from log_pass. The page is given straight to the visitor
    // here, so they are counted by hand.
    if (container_generation(c) != 0) ++s.counts.versioned;
    if ((c[0] & 0xF1) == 0x01 && (c[1] & 1) == 0) ++s.counts.stub_kind;
  }
  // The page is the walk's: its runs are copied, not kept.
  if (!scan.containers(at, p, kPage / kSlotBytes).ok()) s.ok = false;
  std::swap(here, s.ctx);
  s.next = at + kPage;
}

// The shard pair is not used: the totals cover every container of the log range, whichever shard
// it belongs to, just as those of a tail scan do.
IoResult<PassCounts> arith_totals_recount(const std::string& log_path, uint64_t end,
                                          std::optional<std::pair<uint64_t, uint64_t>>, const RunClassifier& runs) {
  if (end == 0) return PassCounts{};
  ArithBuildContext& ctx = arith_build_context();
  ModeScope modes(ctx);
  ctx.over_limit_mode = kOverLimitSkip;
  CountOnly visitor;
  auto r = log_pass(log_path, 0, end, runs, visitor, ctx.stop);
  if (!r.ok()) return r.error();
  return r.value().counts;
}

// Builds one image under the scratch name and has it renamed over image_path. It passes no plane
// feed, so the plane is not built along with it. The pair returned is containers placed, then slot
// count.
IoResult<std::pair<uint64_t, uint64_t>> image_rebuild_into(const std::string& log_path, const std::string& scratch,
                                                           const std::string& image_path, uint64_t n,
                                                           uint64_t shard_index, uint64_t tail_end, ImageKind kind,
                                                           bool vector_beside, const RunClassifier& runs) {
  ArithOutput out{scratch, image_path, kind};
  auto r = build_arith_node_store(log_path, {&out, 1}, n, shard_index, tail_end, vector_beside, nullptr, runs);
  if (!r.ok()) return r.error();
  return std::make_pair(r.value()[0].placed, r.value()[0].slot_count);
}

IoResult<ExtendResult> extend_arith_node_store(const std::string& image_path, const std::string& log_path, uint64_t n,
                                               uint64_t shard_index, bool judge_by_slots, bool recount_totals,
                                               ExtendPlane* plane, const RunClassifier& runs,
                                               uint64_t log_limit, TailPrefold* fed, bool slots_direct) {
  if (n == 0) runtime::panic("extend_arith_node_store: a shard count of 0");
  arith_changed_pages().clear();
  ArithBuildContext& ctx = arith_build_context();
  ModeScope modes(ctx);

  // The base image and its header.
  int raw = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return IoError::os(errno);
  UniqueFd image_fd(raw);
  auto page0 = read_page0(image_fd.get());
  if (!page0.ok()) return page0.error();
  const uint8_t* h = page0.value().data();
  if (!header_bytes_valid(h, kArithMagic)) {
    return IoError::msg("extend_arith_node_store: base image missing/incomplete", IoError::Kind::kInvalidData);
  }
  const uint64_t c0 = load_u64(h + 16);
  const uint64_t w0 = load_u64(h + 24);
  const uint64_t hdr_n = load_u64(h + 32) == 0 ? 1 : load_u64(h + 32);
  const uint64_t hdr_i = load_u64(h + 40);
  const uint64_t m0 = load_u64(h + 48);
  const uint8_t old0 = h[0];
  const uint8_t old1 = h[1];
  ShardProof proof = page0_shard_proof(h, n);

  // A fold never re-partitions a non-empty image.
  bool same_partition = hdr_n == n && hdr_i == shard_index;
  // With judge_by_slots, the shard proven by the slots of page 0 outweighs the index in the
  // header: a header saying shard 0 of 4 over slots that prove shard 2 is accepted for shard 2.
  // When page 0 proves nothing, a header index of 0 is accepted. An image without slots passes the
  // check below whatever its header says.
  bool judged = judge_by_slots && hdr_n == n &&
                (proof.proven ? proof.shard == shard_index : hdr_i == 0);
  if (c0 != 0 && !same_partition && !judged) {
    std::string judgement = proof.proven ? "its own slots say shard " + std::to_string(proof.shard)
                                         : std::string("its page 0 holds no slot to judge by");
    return IoError::msg("extend_arith_node_store: " + image_path + " is shard " + std::to_string(hdr_i) + " of " +
                            std::to_string(hdr_n) + " by its header (" + judgement + "), the engine folding it is shard " +
                            std::to_string(shard_index) + " of " + std::to_string(n) +
                            ": REFUSED, a fold never re-partitions a non-empty image",
                        IoError::Kind::kInvalidData);
  }

  // The vector arith image.
  const std::string vector_path = varith_path_of(image_path);
  VectorPlan vplan = VectorPlan::kNone;
  uint64_t v_base = 0, v_highest = 0;
  // Starts at 0 because a created image has no slots to digest yet. kReuse is chosen only with a
  // digest present, so the dereference at the vector commit holds for both plans.
  std::optional<uint64_t> v_digest = 0;
  if (n >= 2) {
    int vfd = ::open(vector_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (vfd < 0) {
      if (errno != ENOENT) return IoError::os(errno);
      // With no file there, bit 0x08 says the last fold had a vector image in use, so it is built
      // again. An empty one may be started when nothing has been folded yet, or when bit 0x02 is
      // set and 0x04 is clear, meaning the folds so far recorded no container that such an image
      // would lack.
      if ((old0 & 0x08) != 0) {
        vplan = VectorPlan::kRebuild;
      } else if (w0 == 0 || ((old0 & 0x02) != 0 && (old0 & 0x04) == 0)) {
        vplan = VectorPlan::kCreate;
      }
    } else {
      UniqueFd owned(vfd);
      AlignedBuf vpage(kPage);
      auto got = pread_some(owned.get(), vpage.data(), kPage, 0);
      if (!got.ok()) return got.error();
      const uint8_t* v = vpage.data();
      // A page 0 cut short (a kill between the create and the header) is a
      // derived file to rebuild, like any other unusable header.
      if (got.value() == kPage && header_bytes_valid(v, kVarithMagic) && load_u64(v + 32) == n &&
          load_u64(v + 40) == shard_index && load_u64(v + 24) == w0) {
        v_base = load_u64(v + 16);
        v_highest = load_u64(v + 48);
        // Extended in place only with the digest of its slots to carry on; a
        // vector image written before the digest was kept is built again.
        auto commit = arith_commit_read(vector_path, v_base, w0);
        if (!commit.ok()) return commit.error();
        v_digest = commit.value().committed ? commit.value().slot_digest : std::nullopt;
        vplan = v_digest ? VectorPlan::kReuse : VectorPlan::kRebuild;
      } else {
        vplan = VectorPlan::kRebuild;
      }
    }
  }
  const bool vector_in_use = vplan != VectorPlan::kNone;

  auto log_size = [&]() -> IoResult<uint64_t> {
    int lfd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lfd < 0) return IoError::os(errno);
    UniqueFd owned(lfd);
    auto s = file_size(owned.get());
    if (!s.ok()) return s.error();
    // The end is a whole page: with pages of 4096 bytes, a log of 10000 bytes ends at 8192, and a
    // limit of 5000 brings that to 4096.
    return page_floor(log_limit != 0 ? std::min(s.value(), log_limit) : s.value());
  }();
  if (!log_size.ok()) return log_size.error();
  const uint64_t e = log_size.value();

  uint8_t edge_collect = 0;
  if (plane != nullptr) {
    auto manifest = plane->manifest_v2(log_path);
    if (!manifest.ok()) return manifest.error();
    edge_collect = manifest.value().value_or(false) ? 1 : 0;
  }
  // A tail folded ahead serves when it is what the scan below would fold.
  TailPrefold::State* ahead = fed != nullptr ? &fed->state() : nullptr;
  if (ahead != nullptr && !(ahead->ok && n == 1 && same_partition && vplan == VectorPlan::kNone &&
                            ahead->w0 == w0 && ahead->c0 == c0 && ahead->m0 == m0 && ahead->next == e &&
                            ahead->edge_collect == edge_collect && ahead->plane_start == ctx.plane_start)) {
    ahead = nullptr;
  }

  std::optional<SlotBuilder> own_arith;
  if (ahead == nullptr) own_arith.emplace(c0, m0);
  SlotBuilder& arith = ahead != nullptr ? *ahead->arith : *own_arith;
  // Under kRebuild this builder still takes the tail's containers but is not written, because the
  // rebuild reads them from the log again.
  SlotBuilder vector = vplan == VectorPlan::kReuse ? SlotBuilder(v_base, v_highest) : SlotBuilder();
  // One entry per 64 bytes of tail, capped at 2000000; the comparison keeps the unsigned
  // subtraction from wrapping. A tail of 640000 bytes gives 10000, of which the arith builder
  // reserves 625 when the vector image already has slots.
  uint64_t t_hint = e > w0 ? std::min<uint64_t>((e - w0) / 64, 2000000) : 0;
  if (vplan == VectorPlan::kReuse && v_base != 0) {
    arith.pending.reserve(t_hint / 16);
    vector.pending.reserve(t_hint);
  } else if (ahead == nullptr) {
    arith.pending.reserve(t_hint);
  }

  // Anything an earlier build or a failed fold left on this thread would otherwise reach the plane
  // and the header flags.
  ctx.reset_counters();
  ctx.over_limit.clear();
  ctx.max_collected_id = 0;
  ctx.dense_hit = 0;
  ctx.edge_collect = edge_collect;
  ctx.over_limit_mode = kOverLimitCollect;

  PassCounts scan_counts;
  uint64_t wm = e;
  if (ahead != nullptr) {
    // What the scan would have left in this thread's context.
    ctx.over_limit = std::move(ahead->ctx.over_limit);
    ctx.max_collected_id = ahead->ctx.max_collected_id;
    ctx.dense_hit = ahead->ctx.dense_hit;
    ctx.kind44 = ahead->ctx.kind44;
    ctx.foreign = ahead->ctx.foreign;
    ctx.vector_route = ahead->ctx.vector_route;
    ctx.rewrites = ahead->ctx.rewrites;
    scan_counts = ahead->counts;
    ahead->ok = false;  // used once
  } else {
    TailContext tail;
    if (n >= 2) tail.partition = std::make_pair(n, shard_index);
    tail.arith = &arith;
    tail.vector = vector_in_use ? &vector : nullptr;
    tail.n = n;
    auto t = arith_tail_scan(log_path, w0, e, vector_in_use ? 3 : 1, scan_counts, tail, runs);
    if (!t.ok()) return t.error();
    wm = t.value();
  }

  // Collecting is over once the tail is read. The rebuilds and the recount below pass over the log
  // again, and in collect mode they would gather its grid-run headers a second time.
  ctx.over_limit_mode = kOverLimitSkip;
  std::vector<PlaneBoundRecord> drained = ctx.over_limit.drain();
  // Copied now because a vector rebuild runs on this same context before the arith header's flags
  // are worked out.
  const uint64_t kind44 = ctx.kind44, foreign = ctx.foreign, vroute = ctx.vector_route, rewrites = ctx.rewrites;

  arith.pending.settle();
  vector.pending.settle();
  // A non-zero count here sends the arith image to a rebuild. The vector image's count goes no
  // further than the running total, as its slots are written in place either way.
  auto ra = arith_slot_compare(arith, image_fd.get(), false);
  if (!ra.ok()) return ra.error();
  uint64_t rv = 0;
  if (vplan == VectorPlan::kReuse && v_base != 0 && vector.touches_base()) {
    int vfd = ::open(vector_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (vfd < 0) return IoError::os(errno);
    UniqueFd owned(vfd);
    auto r = arith_slot_compare(vector, owned.get(), true);
    if (!r.ok()) return r.error();
    rv = r.value();
  }
  arith_rewritten_slots() += ra.value() + rv;

  // A whole rebuild covers whole pages only. When the tail ends inside a page
  // and one image is rebuilt while the other is extended in place, both
  // headers take the page start, so that the vector header keeps matching
  // the arith watermark; the slots folded from that partial page lie past
  // the watermark, where the log replay covers them anyway.
  if ((vplan == VectorPlan::kRebuild || ra.value() > 0) && wm % kPage != 0) wm = page_floor(wm);

  if (!drained.empty()) {
    if (plane == nullptr) {
      // Never drop an id silently: without a plane to take it the fold is
      // refused, and the refresh latches itself off.
      return IoError::msg("extend_arith_node_store: " + log_path + ": " + std::to_string(drained.size()) +
                              " ids past the dense limit or in grid runs need the id-run plane, and this shard "
                              "has none to take them",
                          IoError::Kind::kUnsupported);
    }
    // The plane takes its ids before either image moves to the new watermark. If it fails, both
    // headers still carry the old one and the same tail is folded again.
    auto st = plane->runs_from_store(log_path, drained, wm, ctx.max_collected_id, ctx.dense_hit != 0);
    if (!st.ok()) return st.error();
  }

  bool vector_rebuilt = false;
  if (vplan == VectorPlan::kRebuild) {
    auto r = image_rebuild_into(log_path, spill_run_path(vector_path, "vnew"), vector_path, n, shard_index, e,
                                ImageKind::kVector, true, runs);
    if (!r.ok()) return r.error();
    vector_rebuilt = true;
  } else if (vplan == VectorPlan::kReuse || vplan == VectorPlan::kCreate) {
    int vfd = ::open(vector_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (vfd < 0) return IoError::os(errno);
    UniqueFd owned(vfd);
    const uint64_t v_change = vector.digest_change();
    auto v1 = arith_slots_write(vector, owned.get(), slots_direct ? vector_path : std::string());
    if (!v1.ok()) return v1.error();
    changed_pages_note(vector.fresh_pages, kVectorPageBit);
    // The old commit record, when no slot took its place, is no slot.
    if (v_base < v1.value() && !vector.pending.contains(v_base)) {
      static constexpr std::array<uint8_t, 64> kZero{};
      auto st = pwrite_all(owned.get(), kZero.data(), 64, slot_offset(v_base));
      if (!st.ok()) return st.error();
    }
    // The vector record carries zeros for the two totals; they are kept in the arith record.
    auto vc = arith_commit_write(owned.get(), v1.value(), 0, 0, wm, *v_digest + v_change, store_identity(log_path));
    if (!vc.ok()) return vc.error();
    ArithHeader vh{0x91, 0, v1.value(), wm, n, shard_index, vector.highest_id};
    auto st = image_header_write(owned.get(), encode_image_header(vh, ImageKind::kVector));
    if (!st.ok()) return st.error();
  }
  if (vplan != VectorPlan::kNone) step_done(ExtendStep::kVectorWritten);

  if (ra.value() > 0) {
    // The rebuild renames a new file over this path, and a descriptor opened earlier would go on
    // showing the old one. The image is therefore opened again, and the watermark is taken from
    // the header the build wrote.
    image_fd.reset();
    auto r = image_rebuild_into(log_path, spill_run_path(image_path, "arithnew"), image_path, n, shard_index, e,
                                ImageKind::kArith, vector_in_use, runs);
    if (!r.ok()) return r.error();
    int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::os(errno);
    UniqueFd reopened(fd);
    auto p = read_page0(reopened.get());
    if (!p.ok()) return p.error();
    uint64_t new_wm = load_u64(p.value().data() + 24);
    reopened.reset();
    auto commit = arith_commit_read(image_path, r.value().second, new_wm);
    if (!commit.ok()) return commit.error();
    return ExtendResult{r.value().second, new_wm, true, commit.value().committed ? 1u : 0u, commit.value().versioned,
                        commit.value().stub_kind};
  }

  // In place.
  image_fd.reset();
  int fd = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return IoError::os(errno);
  UniqueFd rw(fd);
  // Read before any slot is written: the record sits at slot position c0, which a new slot may
  // take.
  auto base_commit = arith_commit_read(image_path, c0, w0);
  if (!base_commit.ok()) return base_commit.error();
  ExtendResult out;
  out.watermark = wm;
  out.rebuilt = vector_rebuilt;
  // The totals grow from the base record plus the tail. Without a base record they are counted
  // over the whole log if the caller asked for that; if not, no new record is written.
  if (base_commit.value().committed) {
    out.commit_present = 1;
    out.versioned = base_commit.value().versioned + scan_counts.versioned;
    out.stub_kind = base_commit.value().stub_kind + scan_counts.stub_kind;
  } else if (recount_totals) {
    std::optional<std::pair<uint64_t, uint64_t>> part;
    if (n >= 2) part = std::make_pair(n, shard_index);
    auto counts = arith_totals_recount(log_path, page_floor(wm), part, runs);
    if (!counts.ok()) return counts.error();
    out.commit_present = 1;
    out.versioned = counts.value().versioned;
    out.stub_kind = counts.value().stub_kind;
  }
  // In place, no slot is rewritten: each entry kept fills an empty slot.
  std::optional<uint64_t> slot_digest;
  // A digest of the tail alone would not cover the older slots, so when the base record has none
  // the new record gets none.
  if (base_commit.value().committed && base_commit.value().slot_digest) {
    slot_digest = *base_commit.value().slot_digest + arith.digest_change();
  }
  auto c1 = arith_slots_write(arith, rw.get(), slots_direct ? image_path : std::string());
  if (!c1.ok()) return c1.error();
  out.slot_count = c1.value();
  changed_pages_note(arith.fresh_pages, 0);
  step_done(ExtendStep::kSlotsWritten);
  // Growth can leave a gap where the old record was. With c0 at 100 and a tail filling slots 101
  // to 103, the count becomes 104 and the new record goes past slot 103, while position 100 would
  // still hold the old record and be read as a slot.
  if (c0 < c1.value() && !arith.pending.contains(c0)) {
    static constexpr std::array<uint8_t, 64> kZero{};
    auto st = pwrite_all(rw.get(), kZero.data(), 64, slot_offset(c0));
    if (!st.ok()) return st.error();
    step_done(ExtendStep::kOldCommitZeroed);
  }
  if (out.commit_present != 0) {
    auto st = arith_commit_write(rw.get(), c1.value(), out.versioned, out.stub_kind, wm, slot_digest,
                                 store_identity(log_path));
    if (!st.ok()) return st.error();
    step_done(ExtendStep::kCommitWritten);
  }
  // Bit 0x02 is passed on from fold to fold and can begin only at watermark 0, so it vouches for
  // the whole history. Bit 0x04 stays once set; it records containers of other shards, or
  // vector-route ones met with no vector image in use.
  bool carry = (old0 & 0x02) != 0 || w0 == 0;
  uint8_t extra = 0;
  if (carry) {
    extra = 0x02;
    if ((old0 & 0x04) != 0 || foreign != 0 || (!vector_in_use && vroute != 0)) extra |= 0x04;
  }
  ArithHeader ah;
  ah.flags0 = static_cast<uint8_t>(0x91 | (vector_in_use ? 0x08 : 0) | extra);
  // The first bit stays once a 0x44 container has been seen. The second can start only at
  // watermark 0 and is lost at the first rewrite. The third reflects whether the .runs file exists
  // now. An old byte of 0x02, a tail with one 0x44 container and no rewrites, and no .runs file
  // give 0x03.
  ah.flags1 = static_cast<uint8_t>((((old1 & 0x01) != 0 || kind44 != 0) ? 0x01 : 0) |
                                   ((((old1 & 0x02) != 0 || w0 == 0) && rewrites == 0) ? 0x02 : 0) |
                                   (io::path_exists(log_path + ".runs") ? 0x04 : 0));
  ah.slot_count = c1.value();
  ah.watermark = wm;
  ah.n_shards = n;
  ah.shard_index = shard_index;
  ah.highest_id = arith.highest_id;
  // Written last: until then the file keeps its old slot count and watermark, so a fold cut short
  // is started again from w0.
  auto st = image_header_write(rw.get(), encode_image_header(ah, ImageKind::kArith));
  if (!st.ok()) return st.error();
  step_done(ExtendStep::kHeaderWritten);
  return out;
}

// Answers 0 when the extension changed nothing, 1 when it moved the image on or rebuilt it, and 2
// after a full build. The plane serves the extension and the feed serves the full build.
IoResult<uint8_t> arith_extend_or_build(const std::string& log_path, uint64_t n, uint64_t shard_index,
                                        uint64_t durable_end, ExtendPlane* plane, PlaneFullBuildFeed* feed,
                                        const RunClassifier& runs) {
  const std::string image = log_path + ".arith";
  if (io::path_exists(image)) {
    std::optional<std::pair<uint64_t, uint64_t>> before;
    if (auto facts = arith_header_check(image)) before = std::make_pair(facts->slot_count, facts->watermark);
    auto r = extend_arith_node_store(image, log_path, n, shard_index, false, true, plane, runs, durable_end);
    if (r.ok()) {
      // A header of 100 slots at watermark 8192 that comes back the same gives 0; a watermark
      // moved to 12288 gives 1 even with the slot count unchanged. An image whose header could not
      // be read beforehand also gives 1.
      bool covered = !r.value().rebuilt && before && before->first == r.value().slot_count &&
                     before->second == r.value().watermark;
      return static_cast<uint8_t>(covered ? 0 : 1);
    }
    std::string text = r.error().text();
    // Every failed extension falls through to the full build, but just the refusal to re-partition
    // is reported. It is recognised by the word in the message, so the text in
    // extend_arith_node_store and this test must change together.
    if (text.find("REFUSED") != std::string::npos) {
      std::fprintf(stderr, "[arith] %s: %s; falling back to a FULL rebuild of the image from the log\n",
                   log_path.c_str(), text.c_str());
    }
  }
  uint64_t e = 0;
  {
    int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd owned(fd);
      auto size = file_size(owned.get());
      if (size.ok()) e = page_floor(size.value());
    }
  }
  if (durable_end != 0) e = page_floor(std::min(e, durable_end));
  const std::vector<ArithOutput> outputs = full_build_outputs(log_path, n);
  // A limit of 0 would read the whole log: an empty range builds from an
  // empty prefix instead.
  auto built = build_arith_node_store(log_path, outputs, n, shard_index, e == 0 ? 1 : e, n > 1, feed, runs);
  if (!built.ok()) return built.error();
  return uint8_t{2};
}

}  // namespace orvane_engine::image
