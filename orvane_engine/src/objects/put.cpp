/*
 * Carries a batch from checked items to live objects in one pass: place every object, reserve all
 * extents, write the pages, commit, fold. Placement records where things go as indexes into one
 * list of extents, and the offsets the reservation answers turn those indexes into head offsets
 * and block locators. Between the reservation and the crossing's commit, a failure goes through
 * the abort lambda, which gives the crossing back. The put journal brackets the page writes: its
 * intent goes before the first page, its commit after the last, and its retirement after the
 * folds.
 */
#include "orvane_engine/src/objects/put.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_set>

#include "orvane_engine/src/objects/delete.hpp"
#include "orvane_engine/src/objects/page_writer.hpp"
#include "orvane_engine/src/objects/priors.hpp"
#include "orvane_engine/src/objects/put_journal.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/crossing.hpp"

namespace orvane_engine::objects {

namespace {

using Page = std::array<uint8_t, kPage>;

// One block this put writes itself. `item` is its index in the anchored list, and the crossing's
// item_offsets are read by the same index, so at[item] is the block's place in the log.
struct BlockWrite {
  uint32_t block = 0;
  size_t engine = 0;
  size_t item = 0;  // anchored item
  std::span<const uint8_t> stream;
};

// One object's state through the put, filled in stages: validate sets home and layout, placement
// sets either the shared page and slot or the blocks, and the reservation sets head_offset and
// values.
struct Record {
  const ObjectPutItem* in = nullptr;
  ObjectPrior prior;
  ObjectLayout layout;  // fits kNoRun: inline
  size_t home_engine = 0;
  uint64_t home_shard = 0;
  bool skipped = false;
  bool shared = false;
  size_t page = 0;  // shared page index
  uint64_t slot = 0;
  std::vector<BlockWrite> blocks;
  std::vector<uint64_t> values;
  uint64_t head_offset = 0;
  // The head built last. The live fold of a multi-page run reads it, so after the second write it
  // must stay as that write took it.
  std::array<uint8_t, 64> head{};

  uint64_t containers() const { return layout.fits == kNoRun ? 1 : layout.containers(); }
};

// A page shared by small objects of one engine. `used` counts 64-byte slots, so the next object
// starts at byte 64 * used.
struct SharedPage {
  size_t engine = 0;
  size_t item = 0;
  std::vector<size_t> records;
  uint64_t used = 0;
};

std::string nothing(std::string s) { return s + "; nothing written"; }

// Answers the refusal text, or none once the record's home and layout are set. It runs before
// anything is reserved, which is why its refusals can say that nothing was written.
std::optional<std::string> validate(const ObjectRouting& r, const ObjectPutItem& it, Record& rec) {
  const uint64_t id = it.id;
  rec.home_shard = r.home(id);
  const std::optional<size_t> home = r.engine_of(rec.home_shard);
  if (!home) return not_owned_text(rec.home_shard);
  rec.home_engine = *home;
  // An inline object has no run: its head must carry the whole body, the layout keeps its default,
  // and no block shard is looked up.
  if (it.len <= kInlineMax) {
    if (it.head_inline != it.len) {
      return nothing("objects_put_invalid: id " + std::to_string(id) + " names " + std::to_string(it.len) +
                     " B and its head carries " + std::to_string(it.head_inline));
    }
    return std::nullopt;
  }
  const std::optional<ObjectLayout> plan = object_layout_plan(it.len, r.n_shards);
  if (!plan) {
    return nothing("objects_too_large: id " + std::to_string(id) + " (" + std::to_string(it.len) +
                   " B) needs more than 2^32 lines of 44 B");
  }
  rec.layout = *plan;
  if (!it.cells) {
    if (it.part.size() != it.len) {
      return nothing("objects_put_invalid: id " + std::to_string(id) + " names " + std::to_string(it.len) +
                     " B and carries " + std::to_string(it.part.size()));
    }
    // Whole mode writes every block, so each block's shard needs an engine here; placement later
    // dereferences engine_of without asking again.
    for (uint64_t b = 0; b < plan->blocks; ++b) {
      if (!r.engine_of(r.block_shard(id, b))) return not_owned_text(r.block_shard(id, b));
    }
    return std::nullopt;
  }
  // Home mode brings the bytes of block 0 alone, together with one locator for each block of the
  // object.
  const auto [s, e] = object_layout_blocks_body(*plan, 0);
  if (it.part.size() != e - s || it.cells->size() != plan->blocks) {
    return nothing("objects_put_invalid: id " + std::to_string(id) + " block 0 carries " +
                   std::to_string(it.part.size()) + " B (not " + std::to_string(e - s) + ") or names " +
                   std::to_string(it.cells->size()) + " cells (not " + std::to_string(plan->blocks) + ")");
  }
  return std::nullopt;
}

HeadFields head_fields(const Record& r, uint32_t generation) {
  HeadFields f;
  f.id = r.in->id;
  f.tag = r.in->tag;
  f.stream_len = r.in->len;
  f.generation = generation;
  // first() needs a count within the span, so a head_inline larger than the part is cut to the
  // part's size.
  f.inline_bytes = r.in->part.first(std::min<uint64_t>(r.in->head_inline, r.in->part.size()));
  f.anchor = r.head_offset;
  f.blocks = r.layout.blocks;
  return f;
}

}  // namespace

base::Result<PutCounts> owned_objects_put(const ObjectRouting& routing, std::span<const ObjectPutItem> items,
                                          bool skip_present) {
  // This process's later opens resolve what a put killed now leaves.
  put_journal_install();
  std::vector<Record> recs(items.size());
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    recs[i].in = &items[i];
    // Two items of one id would be given the same prior, and with it the same next generation.
    if (!seen.insert(items[i].id).second) {
      return base::error(
          nothing("objects_duplicate_id: id " + std::to_string(items[i].id) + " appears twice in one put"));
    }
    if (auto refused = validate(routing, items[i], recs[i])) return base::error(*refused);
  }
  std::vector<uint64_t> ids(items.size());
  for (size_t i = 0; i < items.size(); ++i) ids[i] = items[i].id;
  auto priors = owned_object_priors(routing, ids);
  if (!priors.ok()) return base::error(priors.error());

  // Placement.
  PutCounts counts;
  std::vector<write::AnchoredItem> anchored;
  std::vector<SharedPage> pages;
  // The shared page still being filled, per engine. One that cannot take the next object is left
  // for good, and its free slots become pads.
  std::vector<std::optional<size_t>> active(routing.engines.size());
  std::vector<size_t> runs;  // records of multi-page runs
  for (size_t i = 0; i < recs.size(); ++i) {
    Record& r = recs[i];
    r.prior = priors.value()[i];
    if (skip_present && r.prior.present) {
      r.skipped = true;
      ++counts.skipped;
      continue;
    }
    const uint64_t t = r.containers();
    if (r.layout.fits != kSpans) {
      std::optional<size_t>& a = active[r.home_engine];
      // An object is not split across shared pages: if a page had 64 slots with 60 used, an object
      // of 5 containers would open a new page, while one of 4 would fill the old one.
      if (!a || pages[*a].used + t > kPageSlots) {
        anchored.push_back({routing.engines[r.home_engine], kPage});
        pages.push_back({r.home_engine, anchored.size() - 1, {}, 0});
        a = pages.size() - 1;
      }
      r.shared = true;
      r.page = *a;
      r.slot = pages[*a].used;
      pages[*a].used += t;
      pages[*a].records.push_back(i);
      continue;
    }
    const uint32_t written = r.in->cells ? 1 : r.layout.blocks;
    for (uint32_t b = 0; b < written; ++b) {
      const size_t e = *routing.engine_of(routing.block_shard(r.in->id, b));
      anchored.push_back({routing.engines[e], block_pages(r.layout, b).second * kPage});
      std::span<const uint8_t> stream = r.in->part;
      if (!r.in->cells) {
        const auto [s, end] = object_layout_blocks_body(r.layout, b);
        stream = stream.subspan(s, end - s);
      }
      r.blocks.push_back({b, e, anchored.size() - 1, stream});
    }
    runs.push_back(i);
  }
  // An empty batch, or one where every object was skipped, ends here: no extent is reserved and no
  // journal record is written.
  if (anchored.empty()) return counts;

  base::Result<write::Crossing> crossing = write::anchored_write(anchored);
  if (!crossing.ok()) return base::error(crossing.error());
  // Kept apart: the crossing moves into its commit or abort.
  const std::vector<uint64_t> at = crossing.value().item_offsets;
  // Moves the crossing out, so it can run only once and its caller must return with the answer.
  // The error text is what crossing_abort makes of the cause.
  auto abort = [&](std::string text) -> base::Result<PutCounts> {
    return base::error(write::crossing_abort(std::move(crossing.value()), io::IoError::msg(text)).text());
  };

  // Anchors and locators.
  for (Record& r : recs) {
    if (r.skipped) continue;
    if (r.shared) {
      r.head_offset = at[pages[r.page].item] + 64 * r.slot;
      // An object in a shared page has a single locator, and it points at the object's own head.
      r.values = {locator_of(r.home_shard, r.head_offset)};
      continue;
    }
    r.head_offset = at[r.blocks[0].item];
    // In home mode the caller's cells give the other blocks' locators, and the loop below replaces
    // entry 0 with the offset just reserved. In whole mode r.blocks holds every block, so no zero
    // is left.
    r.values = r.in->cells ? *r.in->cells : std::vector<uint64_t>(r.layout.blocks, 0);
    for (const BlockWrite& w : r.blocks) {
      r.values[w.block] = locator_of(routing.block_shard(r.in->id, w.block), at[w.item]);
    }
  }

  // Before any page is written, every log whose pages make objects of the
  // put visible learns which pages those are: a kill before the commit
  // point below voids them at that log's next open.
  std::vector<PutJournalParty> parties(routing.engines.size());
  for (size_t e = 0; e < parties.size(); ++e) parties[e].engine = routing.engines[e];
  for (const SharedPage& p : pages) {
    // The page's first record lies in slot 0, so its id is the one a later open finds at the start
    // of the page and compares.
    parties[p.engine].pages.push_back({at[p.item], recs[p.records.front()].in->id});
  }
  // Of a multi-page run only the head page is named; its other pages, and the logs that hold just
  // those, stay out of the journal.
  for (size_t ri : runs) parties[recs[ri].blocks[0].engine].pages.push_back({recs[ri].head_offset, recs[ri].in->id});
  auto ticket = put_journal_intend(std::move(parties));
  if (!ticket.ok()) return abort(ticket.error());

  // Shared pages.
  std::vector<Page> page_bytes(pages.size());
  for (size_t p = 0; p < pages.size(); ++p) {
    Page& page = page_bytes[p];
    page.fill(0);
    for (size_t ri : pages[p].records) {
      Record& r = recs[ri];
      // Asked again now that the crossing is held, since another write of this id may have landed
      // after its prior was read.
      auto gen = object_write_generation(routing, r.in->id, r.prior.next_generation);
      if (!gen.ok()) return abort(gen.error());
      uint8_t* dst = page.data() + 64 * r.slot;
      if (r.layout.fits == kNoRun) {
        r.head = inline_head(head_fields(r, gen.value()));
        std::memcpy(dst, r.head.data(), 64);
        continue;
      }
      r.head = run_head(head_fields(r, gen.value()));
      // The head carries the generation just asked, while the fill is given the prior's. The
      // multi-page runs below keep the same split.
      if (auto err = object_run_fill({dst, 64 * r.containers()}, r.layout, 0, r.head, r.values, r.in->part,
                                     r.prior.next_generation)) {
        return abort(*err);
      }
    }
    fill_pads(page.data() + 64 * pages[p].used, page.data() + kPage);
  }

  // First write: the shared pages, then every block page but the heads'.
  std::vector<PageTask> first;
  for (size_t p = 0; p < pages.size(); ++p) {
    PageTask t;
    t.kind = PageTask::kPrebuilt;
    // The task keeps a view only. page_bytes got its full size up front and does not grow, so the
    // view holds through the write, and the fold reads the same bytes afterwards.
    t.page = page_bytes[p];
    t.engine = pages[p].engine;
    t.log_offset = at[pages[p].item];
    first.push_back(t);
  }
  std::vector<std::vector<PageTask>> per_block;
  for (size_t ri : runs) {
    Record& r = recs[ri];
    // The fill takes the id from the head; the real head is written last.
    r.head = run_head(head_fields(r, r.prior.next_generation));
    for (const BlockWrite& w : r.blocks) {
      std::vector<PageTask> list;
      const uint64_t n = block_pages(r.layout, w.block).second;
      // Block 0 starts at page 1, leaving its head page to the second write. With 10000 pages it
      // gives the tasks [1, 4097), [4097, 8193) and [8193, 10000); a block 0 of one page gives an
      // empty list.
      for (uint64_t s = w.block == 0 ? 1 : 0; s < n; s += kTaskPages) {
        PageTask t;
        t.engine = w.engine;
        t.log_offset = at[w.item] + s * kPage;
        t.first_page = s;
        t.end_page = std::min(n, s + kTaskPages);
        // A view into the record, so r.values must not change while the tasks are being filled.
        t.values = r.values;
        t.stream = w.stream;
        t.head = r.head;
        t.layout = r.layout;
        t.block = w.block;
        t.generation = r.prior.next_generation;
        list.push_back(t);
      }
      per_block.push_back(std::move(list));
    }
  }
  for (PageTask& t : page_tasks_interleave(std::move(per_block))) first.push_back(std::move(t));
  // The head pages the second write fills go out as pads in the first: each
  // engine's extent is then one write instead of one lone page write per
  // block (small objects alternate head and block pages in every extent),
  // and the second write overwrites blocks the file system has allocated
  // instead of filling holes. A kill before the commit point leaves pads
  // there instead of unwritten bytes.
  // Only beside pages the first write makes anyway: it never writes an
  // engine, or a wave, for pads alone.
  Page pads;
  fill_pads(pads.data(), pads.data() + kPage);
  std::vector<bool> first_writes(routing.engines.size(), false);
  for (const PageTask& t : first) first_writes[t.engine] = true;
  for (size_t ri : runs) {
    if (!first_writes[recs[ri].blocks[0].engine]) continue;
    PageTask t;
    t.kind = PageTask::kPrebuilt;
    t.page = pads;
    t.engine = recs[ri].blocks[0].engine;
    t.log_offset = recs[ri].head_offset;
    t.joiner = true;
    first.push_back(t);
  }
  auto wrote = object_pages_write(routing.engines, first);
  if (!wrote.ok()) return abort(wrote.error());
  // Pads sent as joiners are not in this number, so a head page is counted once, with the second
  // write.
  counts.pages = wrote.value();

  // Second write: the head page of every multi-page run.
  std::vector<PageTask> second;
  // Head pages wait until the first write has answered. A kill in between leaves runs without a
  // head, not heads that lead to unwritten pages.
  for (size_t ri : runs) {
    Record& r = recs[ri];
    auto gen = object_write_generation(routing, r.in->id, r.prior.next_generation);
    if (!gen.ok()) return abort(gen.error());
    r.head = run_head(head_fields(r, gen.value()));
    const BlockWrite& w = r.blocks[0];
    PageTask t;
    t.engine = w.engine;
    t.log_offset = at[w.item];
    t.first_page = 0;
    t.end_page = 1;
    t.values = r.values;
    t.stream = w.stream;
    t.head = r.head;
    t.layout = r.layout;
    t.block = 0;
    t.generation = r.prior.next_generation;
    second.push_back(t);
  }
  if (!second.empty()) {
    auto wrote2 = object_pages_write(routing.engines, second);
    if (!wrote2.ok()) return abort(wrote2.error());
    counts.pages += wrote2.value();
  }
  // The put's commit point: every page is written.
  if (base::Status noted = put_journal_commit(ticket.value()); !noted.ok()) return abort(noted.error());
  if (base::Status done = write::crossing_commit(std::move(crossing.value())); !done.ok()) {
    return base::error(done.error());
  }

  // Published: fold, then record what the writes replaced.
  uint64_t shared = 0;
  // Folding waits for the crossing's commit, so the live state is not pointed at pages that an
  // abort could still take back.
  for (size_t p = 0; p < pages.size(); ++p) {
    ShardEngine& e = *routing.engines[pages[p].engine];
    const write::LiveFold fold = write::live_fold_plan(e, page_bytes[p].data(), at[pages[p].item], pages[p].used);
    write::append_live_fold(e, fold, page_bytes[p].data());
    shared += pages[p].records.size();
  }
  for (size_t ri : runs) {
    Record& r = recs[ri];
    ShardEngine& e = *routing.engines[r.home_engine];
    // A multi-page run enters the live state through its head container alone, hence the count of
    // 1.
    const write::LiveFold fold = write::live_fold_plan(e, r.head.data(), r.head_offset, 1);
    write::append_live_fold(e, fold, r.head.data());
  }
  std::vector<std::vector<RelocTriple>> triples(routing.engines.size());
  for (Record& r : recs) {
    if (r.skipped) continue;
    ++counts.written;
    // Collected under the home engine, the one the prior was read from: the old run's offset and
    // prefix, with the head that replaces it.
    if (r.prior.is_run) triples[r.home_engine].push_back({r.prior.run_offset, r.prior.prefix, r.head_offset});
  }
  for (size_t e = 0; e < triples.size(); ++e) {
    if (!triples[e].empty()) prior_run_relocate(*routing.engines[e], triples[e]);
  }
  // Last, once the folds are done. A failure in here is counted and printed by the journal, and
  // the put still answers its counts.
  put_journal_retire(ticket.value());
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kObjectsWritten], counts.written);
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kObjectsShared], shared);
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kPagesWritten], counts.pages);
  return counts;
}

}  // namespace orvane_engine::objects
