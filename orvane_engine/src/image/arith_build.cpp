/*
 * Builds the dense image files of a shard from its log, in one of two ways. The full build walks
 * the log twice: once to size the outputs and feed the plane, once to spill placed containers into
 * partitions that are merged into the images. The stream build takes each page once, writes slots
 * directly, and gives up as soon as the slots of an output stop rising. Both share the rules of
 * place() and close their files through finish_output. Modes and counters live in a per-thread
 * context, so the order of resetting, counting and reading them matters.
 */
#include "orvane_engine/src/image/arith_build.hpp"

#include "orvane_engine/src/image/store_identity.hpp"
#include "orvane_engine/src/image/image_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"

namespace orvane_engine::image {

// One context per thread: modes set on one thread are not seen on another, which is why the stream
// build's helper copies what it needs and hands its counters back.
ArithBuildContext& arith_build_context() {
  static thread_local ArithBuildContext ctx;
  return ctx;
}

// Grid run headers get no slot in either image. The mode decides whether they are collected,
// passed over or end the build with an error; both passes come through here.
IoStatus newest_generation_insert(const std::string& log_path, uint64_t id, uint32_t generation, uint64_t offset) {
  ArithBuildContext& ctx = arith_build_context();
  switch (ctx.over_limit_mode) {
    case kOverLimitCollect:
      ctx.collect(id, generation, offset, 0, 0);
      ctx.max_collected_id = std::max(ctx.max_collected_id, id);
      return {};
    case kOverLimitSkip:
      return {};
    default:
      return IoError::msg("grid_run_needs_the_plane: " + log_path + ": grid run id " + std::to_string(id) +
                              " at offset " + std::to_string(offset) +
                              " cannot be placed by a full image build; only the live fold routes it into the "
                              "id-run plane",
                          IoError::Kind::kUnsupported);
  }
}

namespace {

// The two maxima mean something only when present is set, since slot 0 and id 0 are valid values
// themselves.
struct Sizing {
  bool present = false;
  uint64_t highest_slot = 0;
  uint64_t highest_id = 0;
};

// An empty index means the build has no output of that kind, and place() then drops the containers
// routed to it.
struct Routing {
  std::optional<size_t> arith;   // index of the output of each kind
  std::optional<size_t> vector;
};

struct Placement {
  size_t output;
  uint64_t slot;
};

// The routing and dense-limit rules both passes share: where a container
// goes, nowhere, or the refusal.
IoResult<std::optional<Placement>> place(const std::string& log_path, const uint8_t* c, uint64_t offset,
                                         uint64_t n, uint64_t shard, const Routing& routing) {
  // Counting comes before routing, so a container that is foreign or has no output still
  // influences the header flags. Both passes count here, hence the resets between them.
  ArithBuildContext& ctx = arith_build_context();
  uint64_t id = container_id(c);
  if (c[0] == 0x44) ++ctx.kind44;
  // Family 0 or a generation of 2 or more counts as a rewrite; a single one keeps bit 0x02 out of
  // flags1.
  if (container_family(c) == 0 || container_generation(c) >= 2) ++ctx.rewrites;
  Route route = route_of(id, n, shard);
  std::optional<size_t> out;
  ImageKind kind = ImageKind::kArith;
  switch (route) {
    case Route::kForeign:
      ++ctx.foreign;
      return std::optional<Placement>{};
    case Route::kVector:
      ++ctx.vector_route;
      out = routing.vector;
      kind = ImageKind::kVector;
      break;
    case Route::kOwn:
      out = routing.arith;
      break;
  }
  if (!out) return std::optional<Placement>{};
  // The limit applies to the per-shard ordinal, not the id: with n = 4, id 11 has ordinal 2. The
  // last ordinal that gets a slot is kDenseSlotLimit - 1. Stub kinds past it are dropped in every
  // mode, before the mode is looked at.
  if (id / n > kDenseSlotLimit - 1) {
    if (is_stub_kind(c)) return std::optional<Placement>{};
    switch (ctx.over_limit_mode) {
      case kOverLimitSkip:
        return std::optional<Placement>{};
      // The id is recorded in the context instead of placed, and the build carries on without a
      // slot for it.
      case kOverLimitCollect:
        ctx.collect(id, container_generation(c), offset, container_family(c) == 0 ? 1 : 0, 0);
        ctx.max_collected_id = std::max(ctx.max_collected_id, id);
        return std::optional<Placement>{};
      default:
        return IoError::msg("ARITH-EDGE-TOMB: " + log_path + ": a " +
                                (container_family(c) == 0x1 ? "node" : "vec") + " id " + std::to_string(id) +
                                " at offset " + std::to_string(offset) +
                                " is past the dense limit on its per-shard ordinal (" + std::to_string(id) + " / " +
                                std::to_string(n) + " >= 4294967295): no arith slot can hold it, the dense fold is "
                                "refused",
                            IoError::Kind::kUnsupported);
    }
  }
  return std::optional<Placement>{Placement{*out, slot_of(kind, id, n)}};
}

// The passes' handling of edges and tombstones (sizing pass only: the spill
// pass runs without a plane start, so they are passed over there).
IoStatus feed_edge_or_tombstone(const uint8_t* c, uint64_t offset, uint64_t n, PlaneFullBuildFeed* feed) {
  ArithBuildContext& ctx = arith_build_context();
  uint64_t id = container_id(c);
  // Collecting takes precedence over the plane: once both settings are on, the record goes to the
  // context and the feed never sees it. dense_hit notes that at least one such id lay below the
  // dense limit.
  if (ctx.edge_collect != 0 && ctx.over_limit_mode == kOverLimitCollect) {
    ctx.collect(id, container_generation(c), offset, container_family(c) == 0 ? 1 : 0, 1);
    if (id / n < kDenseSlotLimit) ctx.dense_hit = 1;
    return {};
  }
  // A record exactly at the plane start is fed; earlier ones are passed over, as is everything
  // when there is no start or no feed.
  if (ctx.plane_start == ArithBuildContext::kNoPlaneStart || offset < ctx.plane_start || feed == nullptr) return {};
  return feed->record(c, offset);
}

class SizingPass : public PassVisitor {
 public:
  SizingPass(const std::string& log, uint64_t n, uint64_t shard, const Routing& routing, std::vector<Sizing>& sizing,
             PlaneFullBuildFeed* feed)
      : log_(log), n_(n), shard_(shard), routing_(routing), sizing_(sizing), feed_(feed) {}

  IoStatus container(uint64_t offset, const uint8_t* c) override {
    // These leave before place(), so they raise neither the counters nor the slot range of an
    // output.
    if (plane_bound_container(c)) return feed_edge_or_tombstone(c, offset, n_, feed_);
    if (!is_placed(c)) return {};
    auto p = place(log_, c, offset, n_, shard_, routing_);
    if (!p.ok()) return p.error();
    if (!p.value()) return {};
    Sizing& s = sizing_[p.value()->output];
    // Slots may come in any order here: 7 followed by 3 leaves the highest at 7.
    s.highest_slot = s.present ? std::max(s.highest_slot, p.value()->slot) : p.value()->slot;
    s.highest_id = s.present ? std::max(s.highest_id, container_id(c)) : container_id(c);
    s.present = true;
    return {};
  }
  IoStatus grid_cell_header(uint64_t offset, const uint8_t* c) override {
    return newest_generation_insert(log_, container_id(c), container_generation(c), offset);
  }

 private:
  const std::string& log_;
  uint64_t n_, shard_;
  const Routing& routing_;
  std::vector<Sizing>& sizing_;
  PlaneFullBuildFeed* feed_;
};

// Second walk of the full build. It has to place containers exactly as the sizing pass did,
// because the spill sets were opened for the slot range found there.
class SpillPass : public PassVisitor {
 public:
  SpillPass(const std::string& log, uint64_t n, uint64_t shard, const Routing& routing,
            std::vector<std::optional<PartitionSpillSet>>& sets)
      : log_(log), n_(n), shard_(shard), routing_(routing), sets_(sets) {}

  IoStatus container(uint64_t offset, const uint8_t* c) override {
    if (!is_placed(c)) return {};
    auto p = place(log_, c, offset, n_, shard_, routing_);
    if (!p.ok()) return p.error();
    // An output for which the sizing pass placed nothing has no spill set, so there is nowhere to
    // append.
    if (!p.value() || !sets_[p.value()->output]) return {};
    uint8_t rec[kSpillRecord];
    // A record is the log offset in 8 bytes followed by the 64 container bytes.
    store_u64(rec, offset);
    std::memcpy(rec + 8, c, 64);
    return sets_[p.value()->output]->append(p.value()->slot, rec);
  }
  IoStatus grid_cell_header(uint64_t offset, const uint8_t* c) override {
    return newest_generation_insert(log_, container_id(c), container_generation(c), offset);
  }

 private:
  const std::string& log_;
  uint64_t n_, shard_;
  const Routing& routing_;
  std::vector<std::optional<PartitionSpillSet>>& sets_;
};

struct HeaderFlags {
  uint8_t flags0 = 0;
  uint8_t flags1 = 0;
};

// The header flags of the arith output, from the counters of the sizing
// pass.
HeaderFlags header_flags(const ArithBuildContext& ctx, bool vector_beside) {
  // A foreign container gives 0x97 whatever else holds. Without one, a vector image beside keeps
  // 0x93 even if containers took the vector route; with no such image, those containers give 0x97.
  uint8_t flags0;
  if (ctx.foreign != 0) {
    flags0 = 0x97;
  } else if (vector_beside) {
    flags0 = 0x93;
  } else {
    flags0 = ctx.vector_route != 0 ? 0x97 : 0x93;
  }
  // With a vector image beside, the two values become 0x9B and 0x9F.
  if (vector_beside) flags0 |= 0x08;
  // A log with a 0x44 container and no rewrites gives 0x03 here; finish_output may add 0x04.
  const uint8_t flags1 = (ctx.kind44 != 0 ? 0x01 : 0) | (ctx.rewrites == 0 ? 0x02 : 0);
  return {flags0, flags1};
}

// Closes one output: its last run, the commit record (arith output), the
// header, then the move into place.
IoResult<ArithBuildResult> finish_output(ImageWriter& w, const ArithOutput& out, ScratchGuard& guard,
                                         const std::string& log_path, uint64_t n, uint64_t shard_index,
                                         uint64_t watermark, PassCounts commit_counts, HeaderFlags flags,
                                         const Sizing& sizing) {
  // settle() runs even after a failed flush, and the flush's error is the one reported if both
  // fail.
  auto st = w.flush();
  if (auto settled = w.settle(); st.ok()) st = settled;
  if (!st.ok()) return st.error();
  // The slot count fixes both the file size and the place of the commit record. 100 slots need 64
  // * 100 + 128 = 6528 bytes, so 8192 with pages of 4096.
  uint64_t slots = w.slot_count();
  bool arith = out.kind == ImageKind::kArith;
  // Both images end in a commit record counting their slots; the vector
  // image's counts of log containers are the arith image's, kept there.
  st = grow_to(w.fd(), page_ceil(64 * slots + 128));
  if (!st.ok()) return st.error();
  ArithCommit commit{0, 0, watermark, w.slot_digest()};
  if (arith) {
    commit.versioned = commit_counts.versioned;
    commit.stub_kind = commit_counts.stub_kind;
  }
  auto rec = encode_commit_record(commit);
  commit_identity_stamp(rec, store_identity(log_path));
  st = pwrite_all(w.fd(), rec.data(), 64, slot_offset(slots));
  if (!st.ok()) return st.error();
  st = grow_to(w.fd(), kPage);
  if (!st.ok()) return st.error();
  ArithHeader h;
  if (arith) {
    h.flags0 = flags.flags0;
    // Bit 0x04 reflects whether the .runs file exists at this moment, not at the start of the
    // build.
    h.flags1 = flags.flags1 | (io::path_exists(log_path + ".runs") ? 0x04 : 0);
  } else {
    h.flags0 = 0x91;
    h.flags1 = 0;
  }
  h.slot_count = slots;
  h.watermark = watermark;
  h.n_shards = n;
  h.shard_index = shard_index;
  // An image with nothing placed also says 0, so 0 alone does not prove that id 0 is present.
  h.highest_id = sizing.present ? sizing.highest_id : 0;
  // The header shares its page with the first slots. The page is read back, its first 64 bytes are
  // replaced and the whole is written again, after the commit record is in.
  AlignedBuf page0(kPage);
  st = pread_exact(w.fd(), page0.data(), kPage, 0);
  if (!st.ok()) return st.error();
  auto hb = encode_image_header(h, out.kind);
  std::memcpy(page0.data(), hb.data(), 64);
  st = pwrite_all(w.fd(), page0.data(), kPage, 0);
  if (!st.ok()) return st.error();
  w.close();
  // An output without rename_to stays where it was written.
  if (out.rename_to) {
    if (::rename(out.path.c_str(), out.rename_to->c_str()) != 0) return IoError::os(errno);
  }
  // Disarmed last: an error on any step above, the rename included, returns with the guard still
  // armed.
  guard.disarm();
  return ArithBuildResult{w.placed(), slots};
}

// Restores the plane start on every return.
struct PlaneStartScope {
  ArithBuildContext& ctx;
  uint64_t saved;
  explicit PlaneStartScope(ArithBuildContext& c) : ctx(c), saved(c.plane_start) {}
  ~PlaneStartScope() { ctx.plane_start = saved; }
};

}  // namespace

IoResult<std::vector<ArithBuildResult>> build_arith_node_store(const std::string& log_path,
                                                               std::span<const ArithOutput> outputs, uint64_t n,
                                                               uint64_t shard_index, uint64_t log_limit,
                                                               bool vector_beside, PlaneFullBuildFeed* plane_feed,
                                                               const RunClassifier& runs) {
  // Ids are divided by n to get their ordinals, so 0 cannot be accepted.
  if (n == 0) runtime::panic("build_arith_node_store: a shard count of 0");
  ArithBuildContext& ctx = arith_build_context();
  Routing routing;
  // The first output of a kind takes its containers; a second one of the same kind would come out
  // with no slots.
  for (size_t k = 0; k < outputs.size(); ++k) {
    auto& slot = outputs[k].kind == ImageKind::kArith ? routing.arith : routing.vector;
    if (!slot) slot = k;
  }

  std::vector<ScratchGuard> guards;
  std::vector<std::string> np0_names, nd_names;
  // Leftovers at the scratch paths go first, and the guards exist before any file is opened, so
  // every later error return is covered.
  for (const auto& out : outputs) {
    remove_quiet(out.path);
    np0_names.push_back(spill_run_path(out.path, "np0"));
    nd_names.push_back(spill_run_path(out.path, "nd"));
    guards.emplace_back(out.path, std::vector<std::string>{np0_names.back(), nd_names.back()});
  }

  // Sizing pass.
  std::vector<Sizing> sizing(outputs.size());
  PassEnd sized;
  {
    PlaneStartScope plane_scope(ctx);
    // The plane start holds for the sizing pass alone; the scope puts the old value back before
    // the spill pass begins.
    if (plane_feed != nullptr) ctx.plane_start = plane_feed->start_offset();
    ctx.reset_counters();
    SizingPass pass(log_path, n, shard_index, routing, sizing, plane_feed);
    // A limit below one page reads nothing (0 alone means no limit).
    if (log_limit == 0 || page_floor(log_limit) != 0) {
      auto r = log_pass(log_path, 0, page_floor(log_limit), runs, pass, ctx.stop);
      if (!r.ok()) return r.error();
      sized = r.value();
    }
  }
  if (plane_feed != nullptr) {
    auto st = plane_feed->finish(sized.end);
    if (!st.ok()) return st.error();
  }
  // The spill pass stops at this mark, so pages appended to the log after the sizing pass stay out
  // of the image and are not claimed by its watermark.
  uint64_t watermark = page_floor(sized.end);
  PassCounts commit_counts = sized.counts;

  // Read before the reset below: the counters still describe the sizing pass, and the spill pass
  // would count the same containers again.
  const HeaderFlags flags = header_flags(ctx, vector_beside);
  ctx.reset_counters();

  uint64_t budget = ctx.merge_budget != 0 ? ctx.merge_budget : coloc_ram_budget();
  // Writers are opened even for outputs with nothing to place, so such an output still becomes a
  // valid file with zero slots, a commit record and a header.
  std::vector<ImageWriter> writers;
  for (size_t k = 0; k < outputs.size(); ++k) {
    int fd = ::open(outputs[k].path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return IoError::os(errno);
    writers.emplace_back(UniqueFd(fd), outputs[k].kind, nd_names[k], n, budget);
  }

  bool any_present = std::any_of(sizing.begin(), sizing.end(), [](const Sizing& s) { return s.present; });
  // A watermark of 0 must not reach log_pass, where a limit of 0 means the whole log.
  if (any_present && watermark != 0) {
    std::vector<std::optional<PartitionSpillSet>> sets(outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (!sizing[k].present) continue;
      // The upper bound is exclusive: a highest slot of 7 opens the range 0 to 8.
      auto set = PartitionSpillSet::open(np0_names[k], 0, sizing[k].highest_slot + 1);
      if (!set.ok()) return set.error();
      sets[k].emplace(std::move(set).value());
    }
    ctx.reset_counters();
    SpillPass pass(log_path, n, shard_index, routing, sets);
    auto r = log_pass(log_path, 0, watermark, runs, pass, ctx.stop);
    if (!r.ok()) return r.error();
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (!sets[k]) continue;
      // Partitions are sealed and the set is dropped before merging, so the writer works from
      // finished files, one after another.
      auto sealed = sets[k]->seal();
      if (!sealed.ok()) return sealed.error();
      sets[k].reset();
      for (const auto& file : sealed.value()) {
        auto st = writers[k].merge(file, 1);
        if (!st.ok()) return st.error();
      }
    }
  }

  std::vector<ArithBuildResult> results;
  for (size_t k = 0; k < outputs.size(); ++k) {
    auto done = finish_output(writers[k], outputs[k], guards[k], log_path, n, shard_index, watermark, commit_counts,
                              flags, sizing[k]);
    if (!done.ok()) return done.error();
    results.push_back(done.value());
  }
  return results;
}

std::vector<ArithOutput> full_build_outputs(const std::string& log_path, uint64_t n) {
  const std::string image = log_path + ".arith";
  std::vector<ArithOutput> outputs;
  // The vector image is listed before the arith image, and outputs are closed and renamed in list
  // order. The arith image therefore reaches its final path only after the vector image has. With
  // one shard there is no vector output.
  if (n > 1) {
    std::string vector = varith_path_of(image);
    outputs.push_back({spill_run_path(vector, "vnew"), vector, ImageKind::kVector});
  }
  outputs.push_back({spill_run_path(image, "arithnew"), image, ImageKind::kArith});
  return outputs;
}

namespace {
// The edges and tombstones a stream build keeps for the plane feed, at most.
constexpr size_t kStreamPlaneRecordsMax = 1u << 20;
}  // namespace

// Everything a stream build carries from page to page. While a helper runs, it alone works on
// this; the caller touches it again after the join.
struct ArithStreamBuild::State {
  std::string log_path;
  std::vector<ArithOutput> outputs;
  uint64_t n = 1;
  uint64_t shard_index = 0;
  bool vector_beside = false;
  Routing routing;
  std::vector<ScratchGuard> guards;
  std::vector<ImageWriter> writers;
  std::vector<Sizing> sizing;
  // Needed beside last_slot, whose initial 0 could not be told from a slot 0 already written.
  std::vector<bool> wrote_any;
  std::vector<uint64_t> last_slot;
  PassCounts counts;
  uint64_t end = 0;  // the offset after the last page taken
  // Copies, since the page they come from lives in a buffer that is reused.
  std::vector<std::pair<uint64_t, std::array<uint8_t, 64>>> plane_records;

  // One page, on the thread whose context the build counts in; false when
  // the build gives up.
  bool take_page(uint64_t offset, const uint8_t* bytes);
};

// The pages go to a helper thread in batches, so that the placement and the
// image writes run beside the caller's own work on the walk. The helper
// counts in its own context, which starts as the caller's modes and whose
// counters go back to the caller's context when it ends.
class ArithStreamBuild::Worker {
 public:
  static constexpr uint64_t kBatchPages = 256;
  // At 4096 bytes a page a batch is 1 MiB. With 8 queued, one being filled and one in the helper's
  // hands, at most 10 buffers are ever made.
  static constexpr size_t kBatchesQueued = 8;

  Worker(State& state, const ArithBuildContext& caller) : state_(state), caller_(caller) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False when no thread can be had.
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  bool gave_up() const { return gave_up_.load(std::memory_order_acquire); }

  void page(uint64_t offset, const uint8_t* bytes) {
    // A batch stores one offset, so its pages must be adjacent. After 3 pages from offset 0 the
    // next expected is 12288 (pages of 4096); any other offset sends the batch off and starts a
    // new one.
    if (fill_.pages != 0 && (fill_.pages == kBatchPages || offset != fill_.offset + fill_.pages * kPage)) push();
    if (fill_.pages == 0) {
      fill_.offset = offset;
      if (fill_.buf.size() == 0) fill_.buf = take_buffer();
    }
    // Copied because the helper reads the page after this call has returned.
    std::memcpy(fill_.buf.data() + fill_.pages * kPage, bytes, kPage);
    ++fill_.pages;
  }

  // Hands over the last batch and waits for the helper to end; its counters
  // go into `caller`.
  void stop() {
    // Makes a second call harmless: settle() stops the worker and the destructor then does so
    // again.
    if (!thread_.joinable()) return;
    if (fill_.pages != 0) push();
    {
      std::lock_guard g(mu_);
      // Set under the mutex so that the helper cannot miss it between testing its condition and
      // going to sleep. The last batch is already queued, and the helper drains the queue before
      // it ends.
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Call after stop(): the helper writes these plain fields as its last act, and the join is what
  // makes them visible here.
  void counters_into(ArithBuildContext& ctx) const {
    ctx.kind44 += kind44_;
    ctx.foreign += foreign_;
    ctx.vector_route += vector_route_;
    ctx.rewrites += rewrites_;
  }

 private:
  struct Batch {
    uint64_t offset = 0;
    uint64_t pages = 0;
    AlignedBuf buf;
  };

  AlignedBuf take_buffer() {
    std::unique_lock g(mu_);
    // Blocks the caller while all 10 buffers are in use, which bounds memory when the helper falls
    // behind.
    cv_.wait(g, [&] { return !spare_.empty() || made_ < kBatchesQueued + 2; });
    if (!spare_.empty()) {
      AlignedBuf b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    ++made_;
    g.unlock();
    return AlignedBuf(kBatchPages * kPage);
  }

  void push() {
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return queue_.size() < kBatchesQueued; });
      queue_.push_back(std::move(fill_));
    }
    cv_.notify_all();
    fill_ = Batch{};
  }

  void run() {
    ArithBuildContext& ctx = arith_build_context();
    // Just these two settings are carried over. The constructor refuses to start under any other
    // mode, so the fresh thread's defaults match the caller's.
    ctx.stop = caller_.stop;
    ctx.merge_budget = caller_.merge_budget;
    ctx.reset_counters();
    bool live = true;
    for (;;) {
      Batch b;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return !queue_.empty() || ending_; });
        // Awake with an empty queue means ending_ is set, so no batch is left behind.
        if (queue_.empty()) break;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      // After giving up, batches are still taken and their buffers returned, only not placed.
      // Otherwise the caller could wait forever for queue room or a spare buffer.
      for (uint64_t k = 0; live && k < b.pages; ++k) {
        live = state_.take_page(b.offset + k * kPage, b.buf.data() + k * kPage);
      }
      if (!live) gave_up_.store(true, std::memory_order_release);
      {
        std::lock_guard g(mu_);
        spare_.push_back(std::move(b.buf));
      }
      cv_.notify_all();
    }
    kind44_ = ctx.kind44;
    foreign_ = ctx.foreign;
    vector_route_ = ctx.vector_route;
    rewrites_ = ctx.rewrites;
  }

  State& state_;
  const ArithBuildContext& caller_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::vector<AlignedBuf> spare_;
  size_t made_ = 0;
  bool ending_ = false;
  std::atomic<bool> gave_up_{false};
  Batch fill_;  // filled by the caller's thread only
  uint64_t kind44_ = 0, foreign_ = 0, vector_route_ = 0, rewrites_ = 0;
};

ArithStreamBuild::ArithStreamBuild(const std::string& log_path, std::span<const ArithOutput> outputs, uint64_t n,
                                   uint64_t shard_index, bool vector_beside) {
  if (n == 0) runtime::panic("ArithStreamBuild: a shard count of 0");
  ArithBuildContext& ctx = arith_build_context();
  // Collecting modes and a plane start already set are not handled by the stream build. Returning
  // here leaves state_ empty, so live() is false; a failed open below ends the same way.
  if (ctx.over_limit_mode != kOverLimitRefuse || ctx.edge_collect != 0 ||
      ctx.plane_start != ArithBuildContext::kNoPlaneStart) {
    return;
  }
  auto st = std::make_unique<State>();
  st->log_path = log_path;
  st->outputs.assign(outputs.begin(), outputs.end());
  st->n = n;
  st->shard_index = shard_index;
  st->vector_beside = vector_beside;
  for (size_t k = 0; k < outputs.size(); ++k) {
    auto& slot = outputs[k].kind == ImageKind::kArith ? st->routing.arith : st->routing.vector;
    if (!slot) slot = k;
  }
  const uint64_t budget = ctx.merge_budget != 0 ? ctx.merge_budget : coloc_ram_budget();
  for (const auto& out : outputs) {
    remove_quiet(out.path);
    std::string nd = spill_run_path(out.path, "nd");
    st->guards.emplace_back(out.path, std::vector<std::string>{spill_run_path(out.path, "np0"), nd});
    int fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    st->writers.emplace_back(UniqueFd(fd), out.kind, nd, n, budget);
    st->writers.back().write_behind();
  }
  st->sizing.resize(outputs.size());
  st->wrote_any.assign(outputs.size(), false);
  st->last_slot.assign(outputs.size(), 0);
  ctx.reset_counters();
  // The state gets its final owner first, because the worker keeps a reference to it.
  state_ = std::move(st);
  worker_ = std::make_unique<Worker>(*state_, ctx);
  // Without a thread the build still works: page() then places pages on the caller's thread.
  if (!worker_->start()) worker_.reset();
}

ArithStreamBuild::~ArithStreamBuild() { worker_.reset(); }

void ArithStreamBuild::give_up() {
  // Worker before state: its destructor joins the helper, which may still be writing through the
  // state.
  worker_.reset();
  state_.reset();
}

bool ArithStreamBuild::live() {
  // More than a query: it ends the helper and waits for it. Pages given afterwards are placed on
  // the calling thread.
  settle();
  return state_ != nullptr;
}

void ArithStreamBuild::settle() {
  if (!worker_) return;
  worker_->stop();
  // The counters land in the context of the thread calling this, so finish() must run on that same
  // thread to see them in the header flags.
  worker_->counters_into(arith_build_context());
  // Asked after stop(), so that a refusal in the very last batch is not missed.
  const bool gave_up = worker_->gave_up();
  worker_.reset();
  if (gave_up) state_.reset();
}

void ArithStreamBuild::page(uint64_t offset, const uint8_t* bytes) {
  if (!state_) return;
  if (worker_) {
    if (worker_->gave_up()) {
      give_up();
    } else {
      worker_->page(offset, bytes);
    }
    return;
  }
  if (!state_->take_page(offset, bytes)) give_up();
}

bool ArithStreamBuild::State::take_page(uint64_t offset, const uint8_t* bytes) {
  ArithBuildContext& ctx = arith_build_context();
  // Pages must follow one another from offset 0 without a gap. A false from here may leave the
  // page half taken, so the callers throw the state away and never retry.
  if (offset != end || (ctx.stop != nullptr && ctx.stop->load(std::memory_order_relaxed) != 0)) return false;
  for (uint64_t at = 0; at < kPage; at += kSlotBytes) {
    const uint8_t* c = bytes + at;
    const uint64_t off = offset + at;
    // A zero container anywhere in the page ends the stream build.
    if (container_is_zero(c)) return false;
    if (container_generation(c) != 0) ++counts.versioned;
    // Passes a first byte with high nibble 0 and low bit 1, such as 0x0B but not 0x11, when the
    // second byte is even.
    if ((c[0] & 0xF1) == 0x01 && (c[1] & 1) == 0) ++counts.stub_kind;
    if (is_edge(c) || is_tombstone(c)) {
      // At the limit of 1048576 records, the kept offsets and containers take about 72 MiB.
      if (plane_records.size() == kStreamPlaneRecordsMax) return false;
      std::array<uint8_t, 64> copy;
      std::memcpy(copy.data(), c, 64);
      plane_records.emplace_back(off, copy);
      continue;
    }
    if (!is_placed(c)) continue;
    auto p = place(log_path, c, off, n, shard_index, routing);
    if (!p.ok()) return false;
    if (!p.value()) continue;
    const size_t k = p.value()->output;
    const uint64_t slot = p.value()->slot;
    // Slots go straight to the file with no spill to sort them, so each output needs strictly
    // rising slots. After 5 and 9, another 9 (the same id written again) or a 7 gives up.
    if (wrote_any[k] && slot <= last_slot[k]) return false;
    Sizing& s = sizing[k];
    s.highest_slot = s.present ? std::max(s.highest_slot, slot) : slot;
    s.highest_id = s.present ? std::max(s.highest_id, container_id(c)) : container_id(c);
    s.present = true;
    if (!writers[k].write_slot(slot, c).ok()) return false;
    wrote_any[k] = true;
    last_slot[k] = slot;
  }
  // Moves on only when the whole page was taken.
  end = offset + kPage;
  return true;
}

IoResult<std::vector<ArithBuildResult>> ArithStreamBuild::finish(PlaneFullBuildFeed* plane_feed) {
  settle();
  // Callers check live() first; finishing a build that gave up is a programming error, not an I/O
  // failure.
  if (!state_) runtime::panic("ArithStreamBuild::finish: the build gave up");
  State& st = *state_;
  ArithBuildContext& ctx = arith_build_context();
  if (plane_feed != nullptr) {
    PlaneStartScope plane_scope(ctx);
    ctx.plane_start = plane_feed->start_offset();
    // Replayed in log order now that the feed's start offset is known; records before that start
    // are passed over by the callee.
    for (const auto& [off, c] : st.plane_records) {
      auto fed = feed_edge_or_tombstone(c.data(), off, st.n, plane_feed);
      if (!fed.ok()) return fed.error();
    }
  }
  if (plane_feed != nullptr) {
    auto fin = plane_feed->finish(st.end);
    if (!fin.ok()) return fin.error();
  }
  // These counters have been adding up since the constructor's reset, so nothing else on this
  // thread may reset or raise them in between.
  const HeaderFlags flags = header_flags(ctx, st.vector_beside);
  std::vector<ArithBuildResult> results;
  for (size_t k = 0; k < st.outputs.size(); ++k) {
    // The end serves as watermark without rounding, as it advances by whole pages.
    auto done = finish_output(st.writers[k], st.outputs[k], st.guards[k], st.log_path, st.n, st.shard_index, st.end,
                              st.counts, flags, st.sizing[k]);
    if (!done.ok()) return done.error();
    results.push_back(done.value());
  }
  return results;
}

}  // namespace orvane_engine::image
