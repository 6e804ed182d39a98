/*
 * Builds a node-ordered image from one or more source logs, reading each log several times and
 * holding only budgeted pieces of it in memory. A first pass fixes each log's covered end and the
 * largest ordinal, a second completes liveness where tombstones exist, and the sizes then decide
 * between dense ranks (the ordinal itself) and sparse ranks (its index in a sorted set). Live
 * edges are spilled as 40-byte records partitioned by source rank, and Pass2 merges the partitions
 * in ascending order into one FatWriter. The passes depend on this order: each uses the ends,
 * liveness or ranks settled before it. The image grows in a scratch file that replaces the output
 * by a rename as the last fallible step.
 */
#include "orvane_engine/src/image/fat_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>

#include "base/src/os_error.hpp"
#include "base/src/regular_file.hpp"
#include "orvane_engine/src/image/fat_writer.hpp"
#include "orvane_engine/src/image/container_pass.hpp"
#include "orvane_engine/src/image/hub_runs.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::image {

namespace {

// Spill record layout: source rank at 0, destination rank at 8, rel at 16, then 16 bytes copied
// from the edge container at offset 40. The size must stay equal to SpillRecordBytes, which
// spill_records returns.
constexpr uint64_t kRecord = 40;
// A projected image of at most 1 GiB is built dense however small its source, unless an ordinal
// lies past the cap.
constexpr uint64_t kDenseFloor = 1ull << 30;
// The ordinal cap and a refusal text below spell this factor as a literal 16, so a change here has
// to reach them too.
constexpr uint64_t kAmplification = 16;
// 256 MiB: two sets of 8388608 u64 are 64 MiB each, and their merge can take another 128 MiB.
constexpr uint64_t kSparseAdmit = 268435456;
constexpr uint64_t kSetMax = 8388608;

// The copy through memcpy permits any alignment and breaks no aliasing rule; the value is taken in
// host byte order.
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The mask keeps the high four bits and the lowest bit of the first byte, so bits 1 to 3 do not
// affect the kind: 0x2E counts as an edge, 0x21 does not.
bool is_edge(const uint8_t* c) { return (c[0] & 0xF1) == 0x20; }
bool is_tomb(const uint8_t* c) { return (c[0] & 0xF1) == 0x01; }
bool is_node(const uint8_t* c) { return (c[0] & 0xF1) == 0x10; }
// Meaningful only once is_edge holds: nodes and tombstones are read at other offsets.
uint64_t edge_src(const uint8_t* c) { return rd64(c + 16); }
uint64_t edge_dst(const uint8_t* c) { return rd64(c + 24); }
uint64_t edge_rel(const uint8_t* c) { return rd64(c + 32); }

// Saturates instead of wrapping, so that an enormous size compares as too large rather than small:
// 2^60 times 64 gives UINT64_MAX. The test of b also keeps the division from a zero divisor.
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Steady clock, so differences never go negative; the value itself is no time of day.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}


// One log with what the passes learn about it. `end` is set by PASS 0 and bounds every later pass,
// so containers appended to the log meanwhile stay out of the image.
struct Source {
  std::string path;
  std::unique_ptr<FatSourceLiveness> live;
  uint64_t end = 0;
  uint64_t identity = 0;
};

IoError invalid_input(std::string text) { return IoError::msg(std::move(text), IoError::Kind::kInvalidInput); }
IoError invalid_data(std::string text) { return IoError::msg(std::move(text), IoError::Kind::kInvalidData); }

// The merge phase. `splits` is shared by the whole recursion, which keeps the scratch names of
// sibling partitions apart.
struct Pass2 {
  FatWriter& w;
  uint64_t budget;
  std::string fd_base;
  uint64_t splits = 0;

  // A budget of UINT64_MAX means no limit. Otherwise the raw record bytes are compared: 64 MiB
  // admits 1677721 records of 40 bytes. A saturated product never fits.
  bool fits(uint64_t count) const {
    const uint64_t bytes = sat_mul(count, kRecord);
    return budget == UINT64_MAX || (bytes != UINT64_MAX && bytes <= budget);
  }

  IoResult<std::vector<std::array<uint8_t, kRecord>>> read_all(const SpillFile& p) {
    const uint64_t t0 = now_ns();
    auto out = spill_records(p);
    w.figures().read_ns += now_ns() - t0;
    return out;
  }

  // One node's edges in append order, the later copy of a repeated (dst,
  // rel) kept in its own place.
  IoStatus emit(uint64_t rank, std::vector<uint32_t>& dsts, std::vector<uint64_t>& rels) {
    // The callback gives the identity of position i, and the answer lists the positions to keep.
    // For (5,1), (6,1), (5,1) positions 1 and 2 remain, so the node is written as 6, 5.
    const auto keep = newest_copies(static_cast<uint32_t>(dsts.size()), [&](uint32_t i) {
      return std::pair<uint64_t, uint64_t>(dsts[i], rels[i]);
    });
    w.figures().duplicates += dsts.size() - keep.size();
    std::vector<uint32_t> d;
    std::vector<uint64_t> r;
    d.reserve(keep.size());
    r.reserve(keep.size());
    // Both columns are rebuilt from the same positions, because dsts[k] and rels[k] describe one
    // edge.
    for (uint32_t k : keep) {
      d.push_back(dsts[k]);
      r.push_back(rels[k]);
    }
    return w.emit_node(rank, d, r);
  }

  // A node too large for the budget: judged run by run, streamed in log
  // order into the writer.
  IoStatus super_hub(const SpillFile& p) {
    // merge() calls this only when the smallest and largest key agree, so either names the node.
    const uint64_t rank = p.min_key;
    auto hub = hub_runs_build(p, fd_base, splits, budget, "fat build");
    if (!hub.ok()) return hub.error();
    w.figures().duplicates += hub.value().dropped;
    // The degree after duplicates were dropped. open_node needs it before the first edge, so the
    // hub is judged completely before anything is streamed.
    const uint64_t d = hub.value().total;
    auto merge = HubRunMerge::open(std::move(hub.value().runs), budget);
    if (!merge.ok()) return merge.error();
    auto st = w.open_node(rank, d);
    if (!st.ok()) return st;
    uint64_t yielded = 0;
    for (;;) {
      auto rec = merge.value().next();
      if (!rec.ok()) return rec.error();
      if (rec.value() == nullptr) break;
      // Stops at the first surplus record, before it is pushed. `yielded` is then d + 1, which the
      // check after the loop turns into an error.
      if (++yielded > d) break;
      // Records from the hub merge differ from spill records: the destination is at 0, not 8,
      // while the rel stays at 16.
      st = w.push_edge(static_cast<uint32_t>(rd64(rec.value())), rd64(rec.value() + 16));
      if (!st.ok()) return st;
    }
    if (yielded != d) {
      return invalid_data("fat build: super-hub rank " + std::to_string(rank) + " merged " + std::to_string(yielded) +
                          " records, its runs hold " + std::to_string(d) + " (a build defect, refused by name)");
    }
    merge.value().close();
    return w.close_node();
  }

  // Emits one partition by one of three routes: a single key is emitted or streamed directly, an
  // oversized range is split and recursed into, and the rest is sorted in memory. Partitions must
  // arrive in ascending key order, since nodes go to the writer in the order of these calls. A
  // split always makes progress: over [min, max + 1) the smallest key falls in part 0 and the
  // largest in part 128 or higher, as with two keys, where 1 * 256 / 2 = 128.
  IoStatus merge(const SpillFile& p, uint64_t depth) {
    ++w.figures().merges;
    // One key cannot be divided by key any further, so size alone decides here. Without this
    // branch an oversized hub would be respilled into itself endlessly.
    if (p.min_key == p.max_key) {
      const uint64_t t0 = now_ns();
      if (!fits(p.count)) {
        auto st = super_hub(p);
        // Removed whether or not the hub succeeded; its status is returned afterwards.
        remove_quiet(p.path);
        w.figures().stream_ns += now_ns() - t0;
        return st;
      }
      auto recs = read_all(p);
      if (!recs.ok()) return recs.error();
      std::vector<uint32_t> dsts;
      std::vector<uint64_t> rels;
      // No sort is needed: all records share one source, and file order is already append order.
      for (const auto& a : recs.value()) {
        dsts.push_back(static_cast<uint32_t>(rd64(a.data() + 8)));
        rels.push_back(rd64(a.data() + 16));
      }
      auto st = emit(p.min_key, dsts, rels);
      remove_quiet(p.path);
      w.figures().stream_ns += now_ns() - t0;
      return st;
    }
    if (!fits(p.count)) {
      const uint64_t t0 = now_ns();
      ++w.figures().splits;
      // Deriving the name from fd_base puts the files under the ScratchGuard's prefixes, so a
      // failed build removes them. The first split at depth 0 is tagged d0s0.
      const std::string base = derived_run_path(fd_base, "d" + std::to_string(depth) + "s" + std::to_string(splits++));
      // The upper bound is exclusive, hence the + 1. It cannot overflow, because keys are ranks
      // and the build refuses rank spaces of 2^32 or more.
      auto subs = partition_respill(p.path, p.count * kRecord, p.min_key, p.max_key + 1, base);
      if (!subs.ok()) return subs.error();
      // The parent goes only after all its records were rewritten, and before the parts are
      // merged, so the disk need not hold both copies through the recursion.
      remove_quiet(p.path);
      w.figures().split_ns += now_ns() - t0;
      // The parts come in partition order, so walking them depth first keeps ranks ascending
      // across nested splits.
      for (const SpillFile& s : subs.value()) {
        auto st = merge(s, depth + 1);
        if (!st.ok()) return st;
      }
      return {};
    }
    // Entry.pos is a u32, and a wrapped position would lose append order. Only budgets of about
    // 160 GiB and more (2^32 records of 40 bytes) let such a count get past fits().
    if (p.count > UINT32_MAX) {
      return invalid_input("fat build: a " + std::to_string(p.count) +
                           "-record partition exceeds the u32 spill position (refused, never emitted out of append "
                           "order)");
    }
    auto recs = read_all(p);
    if (!recs.ok()) return recs.error();
    const uint64_t t0 = now_ns();
    struct Entry {
      uint64_t src;
      uint32_t pos, dst;
      uint64_t rel;
    };
    std::vector<Entry> es;
    es.reserve(recs.value().size());
    for (size_t i = 0; i < recs.value().size(); ++i) {
      const auto& a = recs.value()[i];
      // The position in the file stands for append order. Destinations are ranks below 2^32, so
      // narrowing them loses nothing; the record's last 16 bytes are not needed here.
      es.push_back(Entry{rd64(a.data()), static_cast<uint32_t>(i), static_cast<uint32_t>(rd64(a.data() + 8)),
                         rd64(a.data() + 16)});
    }
    // Gives the raw records back before the sort, so they do not stay in memory beside the
    // entries.
    recs.value().clear();
    recs.value().shrink_to_fit();
    // std::sort is not stable, so `pos` restores append order within a node, on which the choice
    // of the newest copy rests. Sources 7, 3, 7 at positions 0, 1, 2 sort to 3@1, 7@0, 7@2.
    std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
      return a.src != b.src ? a.src < b.src : a.pos < b.pos;
    });
    const uint64_t t1 = now_ns();
    w.figures().sort_ns += t1 - t0;
    std::vector<uint32_t> dsts;
    std::vector<uint64_t> rels;
    for (size_t i = 0; i < es.size();) {
      size_t j = i;
      dsts.clear();
      rels.clear();
      // Collects the run of equal sources [i, j); the next round starts at j, so each node is
      // emitted once.
      while (j < es.size() && es[j].src == es[i].src) {
        dsts.push_back(es[j].dst);
        rels.push_back(es[j].rel);
        ++j;
      }
      auto st = emit(es[i].src, dsts, rels);
      if (!st.ok()) return st;
      i = j;
    }
    remove_quiet(p.path);
    w.figures().emit_ns += now_ns() - t1;
    return {};
  }
};

// The same file as an existing output: one the build would truncate.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why the build must not replace what `output` names, if it must not: only
// a regular file (or nothing) is replaced, and never the log of a store, open
// (its write lock held) or closed (as the services tell). A device node,
// a FIFO, a socket or a link is left as it is.
std::optional<std::string> output_refusal(const std::string& output, const FatBuildServices& services) {
  // lstat looks at the name itself, so a link is judged as a link and not by its target.
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0) return std::nullopt;  // nothing there, or the create says why
  const std::string head = "fat build: the output " + output + " is ";
  const std::string tail = ": refused, left as it is";
  if (!S_ISREG(st.st_mode)) {
    const std::string kind = S_ISLNK(st.st_mode) ? "symbolic link" : std::string(base::file_kind(st.st_mode));
    return head + "a " + kind + ", not a regular file" + tail;
  }
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the lstat. If
  // the open fails, the lock test is skipped and the services are still asked.
  UniqueFd probe(::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (probe.valid()) {
    // Zeroed fields matter: l_len 0 covers the whole file, and open-file-description locks require
    // l_pid 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Only asks and takes no lock; l_type comes back as F_UNLCK when nothing conflicts. Such locks
    // belong to the open file, so one held by this same process through another descriptor is seen
    // as well.
    if (::fcntl(probe.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
      return head + "the log of an open store (its write lock is held)" + tail;
    }
  }
  if (services.is_store_log(output)) return head + "the log of a store" + tail;
  return std::nullopt;
}

}  // namespace

// Zero selects the environment's budget; any other value is raised to at least 64 MiB, so a
// request for 1 MiB yields 64 MiB.
uint64_t fat_effective_budget(uint64_t budget) {
  if (budget == 0) return coloc_ram_budget();
  return std::max<uint64_t>(budget, 67108864);
}

// Replays the covered prefix into the liveness, which must already have received its tombstones
// from PASS 0. A log without tombstones needs no replay and returns at once, without complete().
IoStatus coloc_source_open(FatSourceLiveness& live, const std::string& path, uint64_t prefix) {
  if (!live.has_tombstones()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return IoError::os(errno);
  // The pass reads whole pages, so only whole pages count as present. A log of 10000 bytes offers
  // 8192; a prefix of 8200 needs 12288 and is refused.
  const uint64_t size = page_floor(static_cast<uint64_t>(st.st_size));
  if (size < page_ceil(prefix)) {
    return IoError::msg(path + ": the committed prefix " + std::to_string(prefix) + " lies past the log's length " +
                            std::to_string(size) + ": the log was replaced during the build",
                        IoError::Kind::kInvalidData);
  }
  auto end = each_container(path, prefix, [&](uint64_t off, const uint8_t* c) -> IoStatus {
    // The pass runs to the end of the prefix's last page, so containers past the prefix are
    // dropped here.
    if (off < prefix) live.note_container(c, off);
    return {};
  });
  if (!end.ok()) return end.error();
  live.complete();
  return {};
}

// Runs the whole build on the calling thread. Any return before the rename leaves the output
// untouched and lets the guard remove the scratch files.
IoResult<FatBuildReport> build_fatnode_ordered_from(const FatBuildArgs& args, FatBuildServices& services) {
  if (!args.shard_ids.empty() && args.shard_ids.size() != args.sources.size()) {
    return invalid_input("fat build: " + std::to_string(args.shard_ids.size()) + " shard ids for " +
                         std::to_string(args.sources.size()) +
                         " source logs (the watermark rows must name every source)");
  }
  if (args.sources.empty()) return invalid_input("build_fatnode_ordered_from: at least one source log");
  const uint64_t t_build = now_ns();
  uint64_t t_phase = t_build;
  FatBuildReport rep;
  // The count is per thread and cumulative, so only its change over this build tells whether a
  // spill was created without O_DIRECT.
  const uint64_t buffered_spills_before = spill_buffered_creates();
  // Charges the time since the previous mark to `phase`, so slots 0 to 5 follow each other without
  // gaps.
  auto mark = [&](int phase) {
    const uint64_t t = now_ns();
    rep.phase_us[phase] = (t - t_phase) / 1000;
    t_phase = t;
  };
  // A nonzero window replaces the budget without the 64 MiB floor: a window of 4000 bytes lets
  // just 100 records be merged in memory.
  const uint64_t budget = args.window != 0 ? args.window : fat_effective_budget(args.budget);

  // An output that is one of the sources would be truncated before the
  // source is read: refuse it while nothing is touched.
  struct stat out_st {};
  // stat follows links, and same_file compares device and inode, so a source reached through a
  // symbolic or hard link is recognised too.
  if (::stat(args.output.c_str(), &out_st) == 0) {
    for (const std::string& s : args.sources) {
      struct stat s_st {};
      if (::stat(s.c_str(), &s_st) == 0 && same_file(out_st, s_st)) {
        return invalid_input("fat build: the output " + args.output + " is the source log " + s +
                             " (refused before it is opened for writing)");
      }
    }
  }

  if (std::optional<std::string> refused = output_refusal(args.output, services)) return invalid_input(*refused);

  // The image is written to a fresh scratch file beside the output and
  // renamed over it only once whole: a failed build leaves the output as it
  // was, and removes only its own files.
  const std::string fd_base = spill_run_path(args.output, "fd");
  const std::string fp_base = spill_run_path(args.output, "fp");
  const std::string image_scratch = spill_run_path(args.output, "image");
  // The guard is given the scratch image and not args.output, so a failure cannot delete an
  // existing output. It exists before the open, which puts every later return under it.
  ScratchGuard guard(image_scratch, {fd_base, fp_base});
  // O_EXCL makes a name collision an error instead of writing into somebody else's file.
  const int out_raw = ::open(image_scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out_raw < 0) return IoError::msg("fat build: " + image_scratch + ": " + base::os_error_text(errno));
  UniqueFd out(out_raw);

  uint64_t src_bytes = 0, unreadable = 0;
  for (const std::string& s : args.sources) {
    struct stat st {};
    if (::stat(s.c_str(), &st) == 0) {
      src_bytes = sat_add(src_bytes, static_cast<uint64_t>(st.st_size));
    } else {
      // Only counted for the diagnostic text; opening the source below reports the actual error.
      ++unreadable;
    }
  }
  const bool force = runtime::fat_force();
  // The largest ordinal a dense image may hold. For sources up to 64 MiB it is 2^30 / 64 - 2 =
  // 16777214; that ordinal gives n = 16777215 and, with one extra slot, a projection of exactly 1
  // GiB. Under force nothing lies beyond the cap.
  const uint64_t cap = force ? UINT64_MAX : std::max(sat_mul(16, src_bytes), kDenseFloor) / 64 - 2;

  std::vector<Source> sources;
  for (const std::string& s : args.sources) {
    Source src;
    src.path = s;
    src.live = services.liveness(s);
    auto fd = open_direct_or_buffered(s, O_RDONLY);
    if (!fd.ok()) return fd.error();
    // This descriptor serves only the identity and closes with the iteration; the passes open the
    // log again by path.
    auto id = services.file_identity(fd.value().get());
    if (!id.ok()) return id.error();
    src.identity = id.value();
    sources.push_back(std::move(src));
  }

  // PASS 0: the covered prefix, the largest ordinal, the ids past the cap.
  uint64_t beyond = 0, maximum = 0;
  // Tells an empty log from one whose largest ordinal is 0: n is 0 in the first case and 1 in the
  // second.
  bool seen = false;
  for (Source& src : sources) {
    auto end = each_container(src.path, 0, [&](uint64_t off, const uint8_t* c) -> IoStatus {
      if (is_edge(c)) {
        const uint64_t s = edge_src(c);
        // Only the source is held against the cap. A far destination raises `maximum` instead, and
        // through it the projected size. Dead edges count as well, since liveness is not settled
        // yet.
        if (s > cap) {
          ++beyond;
        } else {
          maximum = std::max({maximum, s, edge_dst(c)});
          seen = true;
        }
      } else if (is_tomb(c)) {
        return src.live->note_tombstone(rd64(c + 8), rd32(c + 2), off);
      } else if (is_node(c)) {
        const uint64_t id = rd64(c + 8);
        if (id > cap) {
          ++beyond;
        } else {
          maximum = std::max(maximum, id);
          seen = true;
        }
      }
      return {};
    });
    if (!end.ok()) return end.error();
    // Fixes the covered prefix for all later passes and for the watermark row.
    src.end = end.value().end;
  }
  mark(0);

  // Starts only after PASS 0 has handed over every tombstone of every source.
  for (Source& src : sources) {
    auto st = coloc_source_open(*src.live, src.path, src.end);
    if (!st.ok()) return st.error();
  }
  mark(1);

  uint64_t n = seen ? maximum + 1 : 0;
  // maximum + 1 would wrap to 0 here and make a huge rank space look empty; the u32 ceiling below
  // then sees the true scale.
  if (seen && maximum == UINT64_MAX) n = UINT64_MAX;
  // One 64-byte slot per rank plus one more: a largest ordinal of 41 gives n = 42 and 43 * 64 =
  // 2752 bytes.
  uint64_t projected = sat_mul(sat_add(n, 1), 64);
  const char* trigger = nullptr;
  if (beyond > 0) {
    trigger = "beyond_image > 0";
  } else if (projected <= kDenseFloor || src_bytes >= (1ull << 60) || force ||
             sat_mul(kAmplification, src_bytes) >= projected) {
    trigger = nullptr;
  } else {
    // Example: a 1 MiB log with a destination of 99999999 projects 6400000064 bytes, above both
    // the 1 GiB floor and 16 MiB, so ranks are projected.
    trigger = "projected > the floor and > src_bytes x FAT_MAX_AMPLIFICATION";
  }
  std::vector<uint64_t> ranks;
  if (trigger != nullptr) {
    const std::string clause = std::string("clause [") + trigger + "] beyond_image=" + std::to_string(beyond) +
                               " src_bytes=" + std::to_string(src_bytes) + " src_paths_unreadable=" +
                               std::to_string(unreadable) + "/" + std::to_string(sources.size()) +
                               " node_rank_cap=" + std::to_string(cap) + " projected=" + std::to_string(projected) +
                               " n_shards=1";
    std::fprintf(stderr, "[fatbuild] SPARSE ARM entered: %s\n", clause.c_str());
    // Admission comes before the sets grow, so a refusal costs no memory.
    auto admitted = services.admit(kSparseAdmit, "the sparse arm's rank sets (two sets at the bound and their merge)");
    if (!admitted.ok()) return admitted.error();
    std::vector<uint64_t> edge_set, node_set;
    bool overflow = false;
    // The first overflow stops both sets for good. The pass still runs to its end, and the build
    // is refused after the loop.
    auto add = [&](std::vector<uint64_t>& set, uint64_t v) {
      if (overflow) return;
      if (set.size() >= kSetMax) {
        overflow = true;
        set.clear();
        return;
      }
      set.push_back(v);
    };
    for (Source& src : sources) {
      auto end = each_container(src.path, src.end, [&](uint64_t off, const uint8_t* c) -> IoStatus {
        // Also covers an end of 0, which each_container takes as the whole log: every container is
        // then skipped.
        if (off >= src.end) return {};
        if (is_edge(c) && src.live->edge_live(c, off)) {
          // Both ends get a rank, so a destination without a node container of its own can still
          // be looked up when edges are spilled.
          add(edge_set, edge_src(c));
          add(edge_set, edge_dst(c));
        } else if (is_node(c) && src.live->node_live(c, off)) {
          add(node_set, rd64(c + 8));
        }
        return {};
      });
      if (!end.ok()) return end.error();
      // Keep the sets bounded by their distinct entries between sources.
      for (auto* set : {&edge_set, &node_set}) {
        std::sort(set->begin(), set->end());
        set->erase(std::unique(set->begin(), set->end()), set->end());
      }
    }
    if (overflow) {
      return invalid_input(
          "fat image REFUSED: the id->rank projection needs the DISTINCT local ordinals in RAM and this store has more "
          "than the 8388608 budgeted (64 MiB of u64). The rank space would be TRUNCATED, which silently drops nodes "
          "out of the image, so it is refused instead. Remedy: the external sort the builder already uses for edges "
          "must carry the ordinal set too (the second slice of this projection); KORVEL_FAT_FORCE=1 builds the dense "
          "image instead, at " +
          std::to_string(projected) + " bytes. TRIGGER: " + clause);
    }
    // The union is sorted and distinct, so an ordinal's index is its rank: 5, 900 and 7000000
    // become 0, 1 and 2. Nodes without edges enter through node_set.
    edge_set.insert(edge_set.end(), node_set.begin(), node_set.end());
    std::sort(edge_set.begin(), edge_set.end());
    edge_set.erase(std::unique(edge_set.begin(), edge_set.end()), edge_set.end());
    ranks = std::move(edge_set);
    // With no live ordinal there is nothing to project. A projection within the dense limits goes
    // on with n as it was; a larger one is refused.
    if (ranks.empty()) {
      if (projected > kDenseFloor && !force && src_bytes < (1ull << 60) &&
          sat_mul(kAmplification, src_bytes) < projected) {
        return invalid_input("fat image REFUSED: " + std::to_string(n) + " rank slots would write " +
                             std::to_string(projected) + " bytes from a " + std::to_string(src_bytes) + "-byte source (" +
                             std::to_string(src_bytes == 0 ? UINT64_MAX : projected / src_bytes) +
                             "x > 16x): sparse id space, and the id->rank projection produced an EMPTY rank space (no "
                             "live ordinal was seen), which is a build defect rather than a sparse graph "
                             "(KORVEL_FAT_FORCE=1 overrides)");
      }
    } else {
      n = ranks.size();
    }
  }
  // Destinations are narrowed to u32 in the merges, which holds only because this check keeps
  // every rank below 2^32.
  if (n >= (1ull << 32)) {
    return invalid_input("fat_rank_space_refused: the image's rank space holds " + std::to_string(n) +
                         " ranks, past the u32 rank ceiling (4294967295): a dense image over ids past 2^32 would WRAP "
                         "its ranks and a walk over it would drop or alias ids, so the build is refused before a byte "
                         "is written (the ceiling lifts with image-local or u64 ranks, ID-SPACE-DENSE)");
  }
  mark(2);

  // The partition formula divides by the span, so an empty rank space still gets a span of 1. With
  // n = 1024 each partition covers four ranks, and rank 10 goes to 10 * 256 / 1024 = 2.
  auto set = PartitionSpillSet::open(fp_base, 0, std::max<uint64_t>(n, 1));
  if (!set.ok()) return set.error();
  const bool sparse = !ranks.empty();
  for (Source& src : sources) {
    auto end = each_container(src.path, src.end, [&](uint64_t off, const uint8_t* c) -> IoStatus {
      if (off >= src.end || !is_edge(c) || !src.live->edge_live(c, off)) return {};
      uint64_t s = edge_src(c), d = edge_dst(c);
      if (sparse) {
        for (uint64_t* v : {&s, &d}) {
          // lower_bound may land on a larger neighbour, so equality is tested before the index is
          // taken as the rank.
          auto it = std::lower_bound(ranks.begin(), ranks.end(), *v);
          if (it == ranks.end() || *it != *v) {
            return invalid_data("rank projection: ordinal " + std::to_string(*v) +
                                " is live but absent from the rank space of " + std::to_string(n) +
                                " (PASS 0 and PASS 1 disagree)");
          }
          *v = static_cast<uint64_t>(it - ranks.begin());
        }
      } else if (s > cap) {
        return {};
      }
      // The key passed to append() must equal the first field, since a later split partitions by
      // the record's first u64.
      uint8_t rec[kRecord];
      wr64(rec, s);
      wr64(rec + 8, d);
      wr64(rec + 16, edge_rel(c));
      std::memcpy(rec + 24, c + 40, 16);
      return set.value().append(s, std::span<const uint8_t>(rec, kRecord));
    });
    if (!end.ok()) return end.error();
  }
  auto parts = set.value().seal();
  if (!parts.ok()) return parts.error();
  // Counted before duplicates are dropped, so `e` is an upper bound and the rel region sized from
  // it has room for every edge kept.
  uint64_t e = 0;
  for (const SpillFile& p : parts.value()) e += p.count;
  if (e > (1ull << 40)) {
    return invalid_input("fat rel region: " + std::to_string(e) +
                         " live edges exceed the 40-bit rel ordinal (refused before PASS 2)");
  }
  mark(3);

  // Each region starts on a page, except the dense node table at 64. Sparse with n = 1000 and e =
  // 5000: the table starts at page_ceil(8064) = 8192, rels at page_ceil(72192) = 73728, extents at
  // page_ceil(113728) = 114688.
  const uint64_t node_table = sparse ? page_ceil(8 * n + 64) : 64;
  const uint64_t rel_start = page_ceil(node_table + 64 * n);
  const uint64_t extent_start = page_ceil(rel_start + 8 * e);
  bool output_direct = true;
  int direct_raw = io::open_direct_counted(image_scratch.c_str(), O_WRONLY, 0);
  if (direct_raw < 0) {
    // Without O_DIRECT the writer gets a duplicate of the ordinary descriptor, so both UniqueFd
    // objects own one of their own and neither closes the other's.
    direct_raw = ::fcntl(out.get(), F_DUPFD_CLOEXEC, 3);
    if (direct_raw < 0) return IoError::os(errno);
    output_direct = false;
  }
  UniqueFd direct(direct_raw);
  FatWriter w(out.get(), direct.get(), output_direct, node_table, rel_start, extent_start);
  auto st = w.begin();
  if (!st.ok()) return st.error();
  Pass2 p2{w, budget, fd_base};
  // Partition order is rank order, so node emission runs upwards through the whole image.
  for (const SpillFile& p : parts.value()) {
    st = p2.merge(p, 0);
    if (!st.ok()) return st.error();
  }
  // The merges emit only ranks that have edges; this call gets the full count, also when there was
  // no partition at all.
  st = w.fill_empty(n);
  if (!st.ok()) return st.error();
  mark(4);

  std::vector<FatWatermark> rows;
  for (size_t i = 0; i < sources.size(); ++i) {
    // Without shard ids a source's position in the argument list serves as its id.
    rows.push_back(FatWatermark{args.shard_ids.empty() ? i : args.shard_ids[i], sources[i].end, sources[i].identity,
                                sources[i].live->ids()});
  }
  auto fig = w.fat_image_finish(n, ranks, rows, args.tag_a, args.tag_b);
  if (!fig.ok()) return fig.error();
  mark(5);
  const FatWriteFigures& f = fig.value();
  // Slots 6 to 11 break work down and must not be added to the phases above. They overlap each
  // other too: reading a single-key partition counts in both read_ns and stream_ns.
  rep.phase_us[6] = f.read_ns / 1000;
  rep.phase_us[7] = f.sort_ns / 1000;
  rep.phase_us[8] = f.emit_ns / 1000;
  rep.phase_us[9] = f.stream_ns / 1000;
  rep.phase_us[10] = f.split_ns / 1000;
  rep.phase_us[11] = f.write_ns / 1000;
  rep.n = n;
  rep.edges = f.edges;
  rep.duplicates = f.duplicates;
  rep.extent_start = f.extent_start;
  rep.rel_first_page = f.rel_start_pages;
  rep.extent_pages = f.extent_pages;
  rep.rank_entries = f.rank_entries;
  rep.merges = f.merges;
  // Once ranks are projected, ordinals past the cap have their place in the image, so none is
  // reported as left out.
  rep.beyond = sparse ? 0 : beyond;
  rep.page_writes = f.page_writes;
  rep.output_direct = f.output_direct;
  rep.spills_direct = f.spills_direct && spill_buffered_creates() == buffered_spills_before;
  rep.peak_bytes = services.peak_bytes();
  rep.elapsed_us = (now_ns() - t_build) / 1000;
  // The last look before the rename: a store opened on the path meanwhile
  // keeps its log.
  if (std::optional<std::string> refused = output_refusal(args.output, services)) return invalid_input(*refused);
  // The scratch file lies in the output's directory, so the rename stays within one file system
  // and replaces the name in one step.
  if (::rename(image_scratch.c_str(), args.output.c_str()) != 0) {
    return IoError::msg("fat build: renaming " + image_scratch + " over " + args.output + ": " +
                        base::os_error_text(errno));
  }
  // Only now does the scratch name no longer need removing; disarming before the rename would
  // leave the file behind on failure.
  guard.disarm();
  runtime::counter_add(runtime::edge_index_extra[runtime::EdgeIndexExtra::kDuplicatesDropped], f.duplicates);
  return rep;
}

}  // namespace orvane_engine::image
