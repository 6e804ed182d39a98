// The owned-object NIFs: put, priors, blocks write and delete; the get (a
// resident first attempt on the calling scheduler, else one dirty I/O
// continuation) and its mode switch; the plan of held heads, the heads and
// blocks reads, the block layouts, and the CELL read over a CellsRes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/owned_terms.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/objects/blocks_read.hpp"
#include "orvane_engine/src/objects/blocks_write.hpp"
#include "orvane_engine/src/objects/cells_read.hpp"
#include "orvane_engine/src/objects/delete.hpp"
#include "orvane_engine/src/objects/get.hpp"
#include "orvane_engine/src/objects/heads.hpp"
#include "orvane_engine/src/objects/priors.hpp"
#include "orvane_engine/src/objects/put.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/access_log.hpp"

namespace dravik {
namespace {

namespace objects = orvane_engine::objects;
namespace runtime = orvane_engine::runtime;
using nif::Bytes;
using nif::Res;

// The handle's engines, routes and shard count for one call.
struct Handle {
  // Plain pointers that own nothing: the Shards argument they were taken from must stay in place
  // while they are used. Keep the Handle in a local variable too, since routing() is built from
  // its members.
  std::vector<ShardEngine*> engines;
  std::vector<uint32_t> routes;
  uint64_t n_shards = 0;
  objects::ObjectRouting routing() const { return {engines, n_shards, routes}; }
};

Handle handle(nif::Env env, const Shards& shards, uint64_t n_shards, Bytes routes) {
  // Braces evaluate from left to right, so the engines are looked up before the routes are
  // decoded.
  return {live_engines(env, shards), u32s_from_binary(routes), n_shards};
}

std::string io_text(const orvane_engine::io::IoError& e) { return e.text(); }

// ---- writes ------------------------------------------------------------------

nif::Result<std::tuple<uint64_t, uint64_t, uint64_t>> shard_owned_objects_put(
    nif::Env env, Shards shards, uint64_t n_shards, Bytes routes, Bytes ids, Bytes tags, Bytes lens,
    std::vector<Bytes> parts, std::vector<Bytes> cells, bool skip_present, bool with_cells) {
  const Handle h = handle(env, shards, n_shards, routes);
  const std::vector<uint64_t> id = nif::u64s_from_binary(ids), tag = nif::u64s_from_binary(tags),
                              len = nif::u64s_from_binary(lens);
  const size_t n = id.size();
  // All columns are indexed by the same i below, so their lengths must agree before the first item
  // is filled. `cells` is checked only when with_cells is set; otherwise its content is ignored
  // and each item keeps its default cells.
  if (tag.size() != n || len.size() != n || parts.size() != n || (with_cells && cells.size() != n)) {
    return nif::error("shard_owned_objects_put: " + std::to_string(n) + " ids, " + std::to_string(tag.size()) +
                      " tags, " + std::to_string(len.size()) + " lens, " + std::to_string(parts.size()) + " parts, " +
                      std::to_string(cells.size()) + " cells");
  }
  std::vector<objects::ObjectPutItem> items(n);
  for (size_t i = 0; i < n; ++i) {
    objects::ObjectPutItem& it = items[i];
    if (with_cells) it.cells = nif::u64s_from_binary(cells[i]);
    it.part = parts[i];
    // The smallest of three bounds: the bytes given, the object's stated length and the inline
    // limit. A part of 300 bytes for an object of length 200 counts for 200 at most, and for less
    // if kInlineMax is lower.
    it.head_inline = std::min<uint64_t>({parts[i].size(), len[i], objects::kInlineMax});
    it.id = id[i];
    it.tag = tag[i];
    it.len = len[i];
  }
  auto put = objects::owned_objects_put(h.routing(), items, skip_present);
  if (!put.ok()) return nif::error(put.error());
  return std::tuple{put.value().written, put.value().skipped, put.value().pages};
}

nif::Result<std::tuple<nif::Term, nif::Term>> shard_owned_object_priors(nif::Env env, Shards shards,
                                                                         uint64_t n_shards, Bytes routes, Bytes ids) {
  const Handle h = handle(env, shards, n_shards, routes);
  auto priors = objects::owned_object_priors(h.routing(), nif::u64s_from_binary(ids));
  if (!priors.ok()) return nif::error(priors.error());
  std::vector<uint8_t> present;
  std::vector<uint32_t> next;
  // Splits the priors into two columns of equal length: one byte and one 32-bit generation for
  // each prior, in the order the engine gave them.
  for (const objects::ObjectPrior& p : priors.value()) {
    present.push_back(p.present);
    next.push_back(p.next_generation);
  }
  auto a = nif::binary_from_bytes_or_error(env, present, "object_priors");
  if (!a.ok()) return nif::error(a.error());
  auto b = binary_from_u32s(env, next, "object_priors");
  if (!b.ok()) return nif::error(b.error());
  return std::tuple{a.value(), b.value()};
}

nif::Result<std::tuple<nif::Term, uint64_t>> shard_owned_object_blocks_write(
    nif::Env env, Shards shards, uint64_t n_shards, Bytes routes, Bytes ids, Bytes sizes, Bytes block_counts,
    Bytes block_indexes, Bytes generations, std::vector<Bytes> payloads) {
  const Handle h = handle(env, shards, n_shards, routes);
  const std::vector<uint64_t> id = nif::u64s_from_binary(ids), size = nif::u64s_from_binary(sizes);
  const std::vector<uint32_t> blocks = u32s_from_binary(block_counts), block = u32s_from_binary(block_indexes),
                              gen = u32s_from_binary(generations);
  const size_t n = id.size();
  // Item i is read across all six columns, so one short column refuses the whole call before
  // anything is written.
  if (size.size() != n || blocks.size() != n || block.size() != n || gen.size() != n || payloads.size() != n) {
    return nif::error("shard_owned_object_blocks_write: " + std::to_string(n) + " ids and mismatched columns");
  }
  std::vector<objects::BlockWriteItem> items(n);
  // The braces follow the field order of BlockWriteItem. Several neighbours are plain integers, so
  // a swapped pair could still compile and write wrong blocks.
  for (size_t i = 0; i < n; ++i) items[i] = {payloads[i], id[i], size[i], blocks[i], block[i], gen[i]};
  auto wrote = objects::owned_object_blocks_write(h.routing(), items);
  if (!wrote.ok()) return nif::error(wrote.error());
  auto words = nif::binary_from_u64s(env, wrote.value().locators, "object_blocks_write");
  if (!words.ok()) return nif::error(words.error());
  return std::tuple{words.value(), wrote.value().pages};
}

nif::Result<uint64_t> shard_owned_objects_delete(nif::Env env, Shards shards, uint64_t n_shards, Bytes routes,
                                                 Bytes ids) {
  const Handle h = handle(env, shards, n_shards, routes);
  return objects::owned_objects_delete(h.routing(), nif::u64s_from_binary(ids));
}

// ---- the get -------------------------------------------------------------------

std::atomic<uint64_t> g_rget_mode{0};

// Answers the mode that was set before, so a caller can put it back. In the get below, 1 sends
// every call to the dirty scheduler, 2 lifts the size limits of the first try, and any other value
// acts like 0, the start value.
uint64_t shard_rget_mode(uint64_t mode) { return g_rget_mode.exchange(mode); }

// An answer binary that may shrink once filled.
class GetBuffer {
 public:
  // Call it once per buffer: a second call would overwrite `bin_` without releasing the first
  // binary.
  bool alloc(size_t n) {
    owned_ = enif_alloc_binary(n, &bin_) != 0;
    return owned_;
  }
  ~GetBuffer() {
    // Runs only while no term owns the binary, which covers the error paths between the allocation
    // and the answer.
    if (owned_) enif_release_binary(&bin_);
  }
  uint8_t* data() { return bin_.data; }
  // The first `n` bytes as a term; nullopt when no binary could be made.
  std::optional<nif::Term> into_term(nif::Env env, size_t n) {
    // `n` must not exceed the allocated size. When it equals it, the binary is passed on as it is;
    // a smaller `n` shrinks it first.
    if (n < bin_.size && !enif_realloc_binary(&bin_, n)) {
      ErlNifBinary copy;
      // Reached when the shrink was refused: the bytes are copied to a new binary of the right
      // size instead. If that fails too, `owned_` is still set and the destructor releases the old
      // binary.
      if (!enif_alloc_binary(n, &copy)) return std::nullopt;
      std::memcpy(copy.data, bin_.data, n);
      enif_release_binary(&bin_);
      bin_ = copy;
    }
    // enif_make_binary hands the binary over to the term, so the destructor must no longer release
    // it.
    owned_ = false;
    return enif_make_binary(env.raw, &bin_);
  }

 private:
  ErlNifBinary bin_{};
  bool owned_ = false;
};

using GetAnswer = nif::Result<std::tuple<nif::Term, nif::Term, nif::Term, uint64_t>>;

// `kept` is the number of bytes of `data` that belong to the answer, and may be less than the
// plan's total. The data goes last: if one of the two columns before it fails, the buffer still
// owns its binary and frees it.
GetAnswer get_answer(nif::Env env, const objects::GetPlan& plan, GetBuffer& data, uint64_t kept) {
  auto st = nif::binary_from_bytes_or_error(env, plan.statuses, "objects_get");
  if (!st.ok()) return nif::error(st.error());
  auto de = nif::binary_from_u64s(env, plan.details, "objects_get");
  if (!de.ok()) return nif::error(de.error());
  std::optional<nif::Term> d = data.into_term(env, kept);
  if (!d) return nif::error("objects_get: binary alloc");
  return std::tuple{st.value(), de.value(), *d, plan.pages_read};
}

struct GetArgs {
  Shards shards;
  uint64_t n_shards = 0;
  Bytes routes, ids;
  uint64_t budget = 0;
};

// Shared by the first try and the dirty continuation, so both accept the same terms. The first
// argument with the wrong shape ends the decoding and raises badarg.
GetArgs decode_get(nif::Env env, nif::Term s, nif::Term n, nif::Term r, nif::Term i, nif::Term b) {
  GetArgs a;
  if (!nif::Decoder<Shards>::decode(env.raw, s, a.shards) || !nif::Decoder<uint64_t>::decode(env.raw, n, a.n_shards) ||
      !nif::Decoder<Bytes>::decode(env.raw, r, a.routes) || !nif::Decoder<Bytes>::decode(env.raw, i, a.ids) ||
      !nif::Decoder<uint64_t>::decode(env.raw, b, a.budget)) {
    throw nif::Failure::bad_arg();
  }
  return a;
}

// The dirty continuation: decodes and checks everything again, reads with
// the device allowed, and answers.
nif::Term owned_objects_get_continue(nif::Env env, nif::Term s, nif::Term n, nif::Term r, nif::Term i, nif::Term b) {
  // Only the five terms cross the reschedule; nothing decoded or planned by the first try does.
  // The engines are looked up again too, as a shard may have been closed in between.
  const GetArgs a = decode_get(env, s, n, r, i, b);
  const Handle h = handle(env, a.shards, a.n_shards, a.routes);
  const std::vector<uint64_t> ids = nif::u64s_from_binary(a.ids);
  // A lambda, so that each failure can return early while the encoding stands in one place. The
  // buffer is released or handed over by the time it returns.
  auto answer = [&]() -> GetAnswer {
    auto plan = objects::objects_plan_fetch(h.routing(), ids, a.budget, false);
    if (!plan.ok()) return nif::error(io_text(plan.error()));
    GetBuffer data;
    if (!data.alloc(plan.value().total)) {
      return nif::error("objects_get: " + std::to_string(plan.value().total) + " B result binary alloc");
    }
    auto kept = objects::owned_objects_get(h.routing(), plan.value(), data.data(), plan.value().total, false);
    if (!kept.ok()) return nif::error(io_text(kept.error()));
    return get_answer(env, plan.value(), data, kept.value());
  };
  return nif::encode(env, answer());
}

// Closes the attempt on every path out of the first try: committed when it
// answers, discarded when the call moves on.
class Attempt {
 public:
  Attempt() { orvane_engine::runtime::attempt_ledger_open(); }
  ~Attempt() {
    // The test is needed because discard() may already have closed the ledger. The destructor also
    // covers an exception that leaves the block, so a ledger is not left open on the scheduler
    // thread.
    if (orvane_engine::runtime::attempt_ledger_is_open()) orvane_engine::runtime::attempt_ledger_close();
  }
  void commit() { objects::conv_count_objects_get(); }
  void discard() { orvane_engine::runtime::attempt_ledger_close(); }
};

// The most route entries the first try copies on the calling scheduler.
constexpr uint64_t kResidentRoutes = 65536;

nif::Continuation shard_owned_objects_get(nif::Env env, nif::Term s, nif::Term n, nif::Term r, nif::Term i,
                                          nif::Term b) {
  // Counts the reason, then hands the same five raw terms to the continuation under this entry's
  // own name. Inside the attempt's block, call discard() first.
  auto move_on = [&](runtime::ResidentGetExtra why) {
    orvane_engine::runtime::counter_add(runtime::resident_get_extra[why], 1);
    return nif::Continuation::again(nif::reschedule<&owned_objects_get_continue>(
        "shard_owned_objects_get", nif::kDirtyIo, {s.raw, n.raw, r.raw, i.raw, b.raw}));
  };
  // Read once, so that a mode switched during the call cannot make the checks below disagree with
  // each other.
  const uint64_t mode = g_rget_mode.load(std::memory_order_relaxed);
  // Every size is judged on the terms, before anything is decoded or
  // copied: a large get leaves the calling scheduler at once.
  if (mode != 2 && nif::too_heavy_for_normal<Shards>(env, s)) return move_on(runtime::ResidentGetExtra::kSentDirty);
  const GetArgs a = decode_get(env, s, n, r, i, b);
  // Ids take 8 bytes and routes 4, so the counts are known without copying. A routes binary of
  // 262148 bytes holds 65537 entries, one over the limit, and moves on; one of 262144 bytes stays.
  if (mode == 1 ||
      (mode != 2 && (a.ids.size() / 8 > objects::kResidentIds || a.routes.size() / 4 > kResidentRoutes))) {
    return move_on(runtime::ResidentGetExtra::kSentDirty);
  }
  const Handle h = handle(env, a.shards, a.n_shards, a.routes);
  const std::vector<uint64_t> ids = nif::u64s_from_binary(a.ids);
  // Declared outside the block so that the attempt is closed and the buffer gone before the answer
  // is encoded. The error is a placeholder: the one path that reaches the end of the block
  // replaces it.
  GetAnswer answered = nif::error("");
  {
    Attempt attempt;
    // The last argument keeps the plan to what is resident. If it would need the device, the plan
    // fails with the error tested below, and the work moves to a scheduler that may block.
    auto plan = objects::objects_plan_fetch(h.routing(), ids, a.budget, true);
    if (!plan.ok()) {
      if (objects::is_would_read_device(plan.error())) {
        attempt.discard();
        return move_on(runtime::ResidentGetExtra::kAbandoned);
      }
      // Any other error is the call's final answer, so the attempt counts and nothing is retried.
      attempt.commit();
      return nif::Continuation::done(nif::encode(env, GetAnswer(nif::error(io_text(plan.error())))));
    }
    const uint64_t total = plan.value().total;
    // The size of the answer is known only once the plan exists, so this limit cannot be judged
    // with the earlier ones. A large copy would hold up the normal scheduler even with all its
    // pages resident.
    if (mode != 2 && total > objects::kResidentBytes) {
      attempt.discard();
      return move_on(runtime::ResidentGetExtra::kSentDirty);
    }
    GetBuffer data;
    if (!data.alloc(total)) {
      attempt.commit();
      return nif::Continuation::done(
          nif::encode(env, GetAnswer(nif::error("objects_get: " + std::to_string(total) + " B result binary alloc"))));
    }
    auto kept = objects::owned_objects_get(h.routing(), plan.value(), data.data(), total, true);
    if (!kept.ok()) {
      // A plan made from resident data does not settle this: the read of the objects can still
      // come to need the device. The part-filled buffer is then dropped and the continuation
      // starts over.
      if (objects::is_would_read_device(kept.error())) {
        attempt.discard();
        return move_on(runtime::ResidentGetExtra::kAbandoned);
      }
      attempt.commit();
      return nif::Continuation::done(nif::encode(env, GetAnswer(nif::error(io_text(kept.error())))));
    }
    attempt.commit();
    // Stands after the read has succeeded, so an abandoned or failed try does not reach it.
    orvane_engine::store::owned_ids_by_shard(h.engines, h.n_shards, h.routes, ids);
    orvane_engine::runtime::counter_add(runtime::resident_get_extra[runtime::ResidentGetExtra::kAnsweredResident], 1);
    answered = get_answer(env, plan.value(), data, kept.value());
  }
  return nif::Continuation::done(nif::encode(env, std::move(answered)));
}

// ---- plans, heads, blocks, layouts ---------------------------------------------

// The most ids a plan judges, and the most block ranges the layouts answer,
// on the calling normal scheduler; more move to a dirty CPU scheduler.
constexpr uint64_t kPlanIdsOnNormal = 4096;
constexpr uint64_t kLayoutRangesOnNormal = 16384;

nif::Result<std::tuple<nif::Term, nif::Term, uint64_t>> shard_objects_plan_of(nif::Env env, Bytes ids, Bytes rows,
                                                                               Bytes states, Bytes a, Bytes b,
                                                                               uint64_t budget) {
  // Judged on the byte size, before the ids are copied: 4096 ids stay, 4097 move.
  if (ids.size() / 8 > kPlanIdsOnNormal) nif::run_dirty(nif::kDirtyCpu);
  const std::vector<uint64_t> id = nif::u64s_from_binary(ids);
  // Each id needs one row of 64 bytes and one state byte, so 3 ids go with exactly 192 row bytes
  // and 3 states.
  if (rows.size() != 64 * id.size() || states.size() != id.size()) {
    return nif::error("objects_plan_of: " + std::to_string(id.size()) + " ids with " + std::to_string(rows.size()) +
                      " row bytes and " + std::to_string(states.size()) + " states");
  }
  const std::vector<uint32_t> ua = u32s_from_binary(a), ub = u32s_from_binary(b);
  // Turns the unsigned words of `b` back into signed ones: 0xFFFFFFFF becomes -1.
  const std::vector<int32_t> ib(ub.begin(), ub.end());
  const objects::GetPlan plan = objects::objects_plan_of(id, rows, states, ua, ib, budget);
  auto st = nif::binary_from_bytes_or_error(env, plan.statuses, "objects_plan_of");
  if (!st.ok()) return nif::error(st.error());
  auto sz = nif::binary_from_u64s(env, plan.details, "objects_plan_of");
  if (!sz.ok()) return nif::error(sz.error());
  return std::tuple{st.value(), sz.value(), plan.total};
}

// Cuts `b` into rows of 64 bytes. A shorter tail is dropped: 130 bytes give 2 rows. The rows are
// views, so the binary behind `b` must outlive them.
std::vector<std::span<const uint8_t>> rows_of(Bytes b) {
  std::vector<std::span<const uint8_t>> rows;
  for (size_t i = 0; i + 64 <= b.size(); i += 64) rows.push_back(b.subspan(i, 64));
  return rows;
}

using HeadsAnswer =
    nif::Result<std::tuple<std::tuple<nif::Term, nif::Term, nif::Term, nif::Term, nif::Term>, uint64_t>>;

HeadsAnswer shard_owned_object_heads(nif::Env env, Shards shards, uint64_t n_shards, Bytes routes, Bytes heads) {
  const Handle h = handle(env, shards, n_shards, routes);
  const std::vector<std::span<const uint8_t>> rows = rows_of(heads);
  std::vector<uint64_t> slot_at(rows.size(), 0), slot_len(rows.size(), 0);
  uint64_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const objects::ObjectLayout l = objects::object_head_decode(rows[i]);
    // Only a head that fits gets a slot in the shared area. Streams of 100 and 50 bytes with an
    // unfit head between them get the slots at 0 and 100, and the total is 150.
    if (l.fits == objects::kFits) {
      slot_at[i] = total;
      slot_len[i] = l.stream_len;
      total += l.stream_len;
    }
  }
  std::vector<uint8_t> area(total, 0);
  std::vector<std::span<uint8_t>> dests(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The other rows keep an empty destination, so `dests` still matches `rows` index by index.
    if (slot_len[i] != 0) dests[i] = {area.data() + slot_at[i], slot_len[i]};
  }
  auto read = objects::owned_object_heads(h.routing(), rows, dests, false);
  if (!read.ok()) return nif::error(io_text(read.error()));
  std::vector<uint8_t> codes, data;
  std::vector<uint64_t> details, words;
  std::vector<uint32_t> counts;
  for (size_t i = 0; i < rows.size(); ++i) {
    const objects::HeadOutcome& o = read.value().outcomes[i];
    // Codes, details and counts get one entry per row. A row that was read has code 0 and detail
    // 0; a failed one carries its code and detail and a count of 0.
    codes.push_back(o.read ? 0 : o.code);
    details.push_back(o.read ? 0 : o.detail);
    counts.push_back(o.read ? static_cast<uint32_t>(o.locators.size()) : 0);
    if (!o.read) continue;
    // Locators and data are packed without gaps, for read rows only, so the counts are needed to
    // split the locators. If the first of two streams of 100 and 50 bytes fails, the data holds
    // just the 50 bytes taken from area offset 100.
    words.insert(words.end(), o.locators.begin(), o.locators.end());
    data.insert(data.end(), area.begin() + slot_at[i], area.begin() + slot_at[i] + slot_len[i]);
  }
  auto c = nif::binary_from_bytes_or_error(env, codes, "object_heads");
  auto d = nif::binary_from_u64s(env, details, "object_heads");
  auto w = nif::binary_from_u64s(env, words, "object_heads");
  auto n = binary_from_u32s(env, counts, "object_heads");
  auto bytes = nif::binary_from_bytes_or_error(env, data, "object_heads");
  for (auto* r : {&c, &d, &w, &n, &bytes}) {
    if (!r->ok()) return nif::error(r->error());
  }
  return std::tuple{std::tuple{c.value(), d.value(), w.value(), n.value(), bytes.value()}, read.value().runs};
}

using BlocksAnswer = nif::Result<std::tuple<std::tuple<nif::Term, nif::Term, nif::Term, nif::Term>, uint64_t>>;

BlocksAnswer shard_owned_object_blocks_read(nif::Env env, Shards shards, uint64_t n_shards, Bytes routes,
                                            Bytes anchors, Bytes blocks, Bytes cells) {
  const Handle h = handle(env, shards, n_shards, routes);
  const std::vector<std::span<const uint8_t>> rows = rows_of(anchors);
  const std::vector<uint32_t> block = u32s_from_binary(blocks);
  const std::vector<uint64_t> cell = nif::u64s_from_binary(cells);
  if (block.size() != rows.size() || cell.size() != rows.size()) {
    return nif::error("object_blocks_read: " + std::to_string(rows.size()) + " anchors, " +
                      std::to_string(block.size()) + " blocks, " + std::to_string(cell.size()) + " cells");
  }
  std::vector<objects::BlockReadRequest> requests;
  for (size_t k = 0; k < rows.size(); ++k) {
    // One anchor without a run refuses the whole call, and the text names the first such request,
    // counted from 0.
    if (objects::object_head_decode(rows[k]).fits == objects::kNoRun) {
      return nif::error("objects_block_invalid: request " + std::to_string(k) + " names no object anchor");
    }
    requests.push_back({rows[k], cell[k], block[k]});
  }
  // Judged before the answer is allocated: its size comes from the anchors.
  if (auto admitted = objects::owned_object_blocks_admit(h.routing(), requests); !admitted.ok()) {
    return nif::error(io_text(admitted.error()));
  }
  std::vector<uint64_t> lengths(rows.size());
  uint64_t total = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    // The block's body runs from s up to, but not including, e: 4096 and 6000 give 1904 bytes.
    const auto [s, e] = objects::object_layout_blocks_body(objects::object_head_decode(rows[k]), block[k]);
    lengths[k] = e - s;
    total += e - s;
  }
  auto out = nif::Binary::try_alloc(total);
  if (!out) return nif::error("object_blocks_read: binary alloc");
  // The whole binary is answered even when single requests fail, so the range of a failed one must
  // hold defined bytes. The test keeps memset away from the pointer of an empty binary.
  if (total != 0) std::memset(out->data(), 0, total);
  std::vector<std::span<uint8_t>> dests;
  uint64_t at = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    // The ranges lie back to back in request order: lengths of 1904 and 500 start at 0 and 1904.
    // The answered lengths let the caller cut them apart again.
    dests.push_back({out->data() + at, lengths[k]});
    at += lengths[k];
  }
  auto read = objects::owned_object_blocks_read(h.routing(), requests, dests, false);
  if (!read.ok()) return nif::error(io_text(read.error()));
  std::vector<uint8_t> codes;
  std::vector<uint64_t> details;
  for (const objects::ReadOutcome& o : read.value().outcomes) {
    // A failed request keeps its length and its place in the data, unlike a failed row of the
    // heads read; only its code and detail mark it.
    codes.push_back(o.failed ? o.code : 0);
    details.push_back(o.failed ? o.detail : 0);
  }
  auto c = nif::binary_from_bytes_or_error(env, codes, "object_blocks_read");
  auto d = nif::binary_from_u64s(env, details, "object_blocks_read");
  auto l = nif::binary_from_u64s(env, lengths, "object_blocks_read");
  for (auto* r : {&c, &d, &l}) {
    if (!r->ok()) return nif::error(r->error());
  }
  return std::tuple{std::tuple{c.value(), d.value(), l.value(), out->into_term(env)}, read.value().pages};
}

using LayoutElement = std::optional<std::tuple<uint32_t, bool, std::vector<std::pair<uint64_t, uint64_t>>>>;

std::vector<LayoutElement> object_layout_blocks(Bytes sizes, uint64_t max_blocks) {
  // Each size answers at most min(max_blocks, kMaxBlocks) ranges (at least one).
  const uint64_t per = std::clamp<uint64_t>(max_blocks, 1, objects::kMaxBlocks);
  // Dividing the limit avoids the overflow that sizes times `per` could bring, and the clamp to at
  // least 1 rules out a division by zero. With `per` at 4, up to 4096 sizes stay and 4097 move.
  if (sizes.size() / 8 > kLayoutRangesOnNormal / per) nif::run_dirty(nif::kDirtyCpu);
  std::vector<LayoutElement> out;
  for (const uint64_t size : nif::u64s_from_binary(sizes)) {
    const std::optional<objects::ObjectLayout> l = objects::object_layout_plan(size, max_blocks);
    if (!l) {
      // A size without a layout still takes its place, so answer i belongs to size i.
      out.emplace_back(std::nullopt);
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t j = 0; j < l->blocks; ++j) ranges.push_back(objects::object_layout_blocks_body(*l, j));
    out.emplace_back(std::tuple{l->blocks, l->fits == objects::kFits, std::move(ranges)});
  }
  return out;
}

// {States, Data, Index}: Data a binary over the read's own buffer.
nif::Term shard_owned_objects_cells_read(nif::Env env, Shards shards, uint64_t n_shards, Bytes routes, Bytes ids) {
  const Handle h = handle(env, shards, n_shards, routes);
  const std::vector<uint64_t> id = nif::u64s_from_binary(ids);
  // This entry returns a bare term and not a Result, so its error tuple is built by hand.
  auto fail = [&](std::string text) {
    return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], nif::binary_from_text(env, text));
  };
  // The budget is the largest 64-bit value, and the device is allowed because this entry runs on a
  // dirty I/O scheduler.
  auto plan = objects::objects_plan_fetch(h.routing(), id, ~uint64_t{0}, false);
  if (!plan.ok()) return fail(io_text(plan.error()));
  std::vector<std::span<const uint8_t>> heads;
  // Row i of the plan's heads starts at byte 64 * i. These are views into the plan, which must
  // stay alive until the read below is done.
  for (size_t i = 0; i < id.size(); ++i) heads.push_back({plan.value().heads.data() + 64 * i, 64});
  auto read = objects::owned_objects_cells_read(h.routing(), heads, false);
  if (!read.ok()) return fail(io_text(read.error()));
  // Must come before the read is moved into the resource, since it needs the objects still in
  // `read`.
  const std::vector<uint64_t> index = objects::cells_index_build(read.value().objects);
  auto st = nif::binary_from_bytes_or_error(env, plan.value().statuses, "cells_read");
  if (!st.ok()) return fail(st.error());
  auto ix = nif::binary_from_u64s(env, index, "cells_read");
  if (!ix.ok()) return fail(ix.error());
  Res<CellsRes> held = nif::make_resource<CellsRes>(std::move(read.value()));
  // Taken from the resource and not from `read`, whose contents have been moved out by now.
  const orvane_engine::io::PageBuf& buf = held->read.data;
  // Makes a binary over the buffer without a copy. The term keeps the resource alive, so the
  // buffer must neither move nor change until the resource is destroyed.
  const ERL_NIF_TERM data = enif_make_resource_binary(env.raw, held.raw(), buf.addr(), buf.len());
  return enif_make_tuple3(env.raw, st.value(), data, ix.value());
}

}  // namespace

KORVEL_NIF(shard_owned_objects_cells_read, nif::kDirtyIo);
KORVEL_NIF(shard_owned_objects_put, nif::kDirtyIo);
KORVEL_NIF(shard_owned_object_priors, nif::kDirtyIo);
KORVEL_NIF(shard_owned_object_blocks_write, nif::kDirtyIo);
KORVEL_NIF(shard_owned_objects_delete, nif::kDirtyIo);
// Normal, because the first try stays with resident data and bounded sizes unless the mode is 2;
// the rest is rescheduled as dirty I/O.
KORVEL_NIF(shard_owned_objects_get, nif::kNormal);
KORVEL_NIF(shard_rget_mode, nif::kNormal);
KORVEL_NIF(shard_objects_plan_of, nif::kNormal);
KORVEL_NIF(shard_owned_object_heads, nif::kDirtyIo);
KORVEL_NIF(shard_owned_object_blocks_read, nif::kDirtyIo);
// Like the plan entry, it starts on a normal scheduler and asks for a dirty CPU one itself when
// the input is large.
KORVEL_NIF(object_layout_blocks, nif::kNormal);

}  // namespace dravik
