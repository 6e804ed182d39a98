// The pending store of an extension: the newest folded version of each slot
// of a log tail, kept flat and settled by slot before the slot write reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/image/log_pass.hpp"

namespace orvane_engine::image {

// The newest folded version of each slot: a flat store, since a tail holds
// up to millions of them and mostly in slot order. Versions are appended as
// the scan meets them; settle() then orders them by slot and keeps, of each
// slot, the version with the highest generation (at equal generations the
// highest log offset), the answer a keyed map replacing by that rule would
// give. Lookups, drops and the slot write work on the settled store.
//
// The arrays of a finished store are kept for the next one in the process,
// up to a bound, so that a refresh does not fault a fresh allocation in each
// time.
//
// Thread-safety: one owner; not shared (the kept arrays are handed over
// under a lock).
class PendingSlots {
 public:
  PendingSlots();
  ~PendingSlots();
  PendingSlots(const PendingSlots&) = delete;
  PendingSlots& operator=(const PendingSlots&) = delete;

  void reserve(size_t n);
  // Before settle(): a version of slot `slot` (its 64-byte image at `image`).
  void put(uint64_t slot, uint64_t offset, uint32_t generation, const std::array<uint8_t, 64>& image);
  // As put() of each of `count` versions side by side: slots first_slot..,
  // log offsets offset.., each image the 64 bytes of its container at
  // `images` (whose generation it carries).
  void put_run(uint64_t first_slot, uint64_t offset, const uint8_t* images, size_t count);
  // As put_run(), but the images stay where they are: `images` lies in a
  // read of `windows`, which the store is handed before it is settled.
  void put_kept_run(uint64_t first_slot, uint64_t offset, const uint8_t* images, size_t count);
  // The reads that kept runs point into; they live as long as the store.
  void hold_windows(KeptWindows windows) { windows_.absorb(std::move(windows)); }
  // Idempotent until the next put().
  void settle();

  // After settle(): the first index at or after `from` whose slot is not
  // below `slot` (count() when none); asking in slot order, pass the previous
  // answer as `from`.
  size_t lower_bound(uint64_t slot, size_t from = 0) const;
  // After settle(): whether slot `slot` is pending (and not dropped).
  bool contains(uint64_t slot) const;
  void drop(size_t i);
  bool dropped(size_t i) const { return dropped_[i] != 0; }
  size_t count() const { return slots_.size(); }  // settled entries, dropped ones included
  uint64_t slot(size_t i) const {
    if (stretches_.empty()) return slots_[i];
    const Stretch& r = stretches_[stretch_of(i)];
    return r.first_slot + (i - r.at);
  }
  const uint8_t* image(size_t i) const { return image_at(put_index(i)); }
  // After settle(): how many entries from i on hold the consecutive slots
  // slot(i), slot(i) + 1, ... (at least 1; a stretch at a time when the
  // tail settled as disjoint stretches, else 1).
  size_t consecutive_from(size_t i) const {
    if (stretches_.empty()) return 1;
    return static_cast<size_t>(stretches_[stretch_of(i) + 1].at - i);
  }

 private:
  // A stretch of consecutive slots put side by side, as settled: settled
  // index `at` onwards (to the next stretch's `at`) holds slots
  // first_slot.. and the versions put from put index `put`.
  struct Stretch {
    uint64_t at = 0;
    uint64_t put = 0;
    uint64_t first_slot = 0;
  };
  // The stretch holding settled index i (stretches_ set); asked in index
  // order, the last answer or the next one.
  size_t stretch_of(size_t i) const {
    size_t r = last_stretch_;
    if (i >= stretches_[r].at && i < stretches_[r + 1].at) return r;
    if (i >= stretches_[r + 1].at && r + 2 < stretches_.size() && i < stretches_[r + 2].at) return last_stretch_ = r + 1;
    return last_stretch_ = stretch_search(i);
  }
  size_t stretch_search(size_t i) const;
  size_t put_index(size_t i) const {
    if (!stretches_.empty()) {
      const Stretch& r = stretches_[stretch_of(i)];
      return r.put + (i - r.at);
    }
    return picked_.empty() ? i : picked_[i];
  }
  // Lays the versions out in settled order (before a put after a settle
  // that left them where they were put).
  void gather_settled();
  // Where the image of put index p lies: in images_, or, once a kept run
  // was put, where the run of p says.
  struct ImageRun {
    uint64_t put = 0;                // put indices from here to the next run's
    const uint8_t* kept = nullptr;   // at kept + 64 (p - put); null: in images_
    uint64_t index = 0;              // else at images_[index + (p - put)]
  };
  const uint8_t* image_at(size_t p) const {
    if (!put_images_.empty()) return put_images_[p];
    if (image_runs_.empty()) return images_[p].data();
    const ImageRun& r = image_runs_[image_run_of(p)];
    return r.kept != nullptr ? r.kept + 64 * (p - r.put) : images_[r.index + (p - r.put)].data();
  }
  size_t image_run_of(size_t p) const {
    const size_t r = last_image_run_;
    if (p >= image_runs_[r].put && (r + 1 == image_runs_.size() || p < image_runs_[r + 1].put)) return r;
    if (r + 1 < image_runs_.size() && p >= image_runs_[r + 1].put &&
        (r + 2 == image_runs_.size() || p < image_runs_[r + 2].put)) {
      return last_image_run_ = r + 1;
    }
    return last_image_run_ = image_run_search(p);
  }
  size_t image_run_search(size_t p) const;
  std::array<uint8_t, 64> image_copy(size_t p) const {
    std::array<uint8_t, 64> out;
    std::memcpy(out.data(), image_at(p), 64);
    return out;
  }
  // Before a version or a run whose first slot is `first_slot` is put:
  // lays a settled store out again and notes a break in slot order.
  void before_put(uint64_t first_slot);
  // Before images are appended to images_ at put index slots_.size().
  void copied_images_follow();
  // The slots, offsets and generations of a run put side by side.
  void put_run_keys(uint64_t first_slot, uint64_t offset, const uint8_t* images, size_t count);
  // A tail of a million new ids fills these from the first put: huge
  // pages spare them a fault per 4 KiB.
  base::HugeVector<uint64_t> slots_;
  base::HugeVector<uint64_t> offsets_;
  base::HugeVector<uint32_t> generations_;
  base::HugeVector<std::array<uint8_t, 64>> images_;
  // After a settle of versions not put in slot order: the put index (into
  // images_) of each settled entry's version, so that settling does not
  // copy every 64-byte image into a fresh array; empty when images_ is in
  // settled order.
  base::HugeVector<uint64_t> picked_;
  // Orders (slot, put index) pairs made of the ascending runs that begin at
  // run_starts_ by slot, put order kept among equal slots.
  void merge_runs(std::vector<std::pair<uint64_t, uint64_t>>& order) const;
  // The stretch table (stretches_, with an end entry) when the tail is a
  // few stretches of consecutive slots over disjoint ranges (appenders
  // writing their own id ranges): settled without moving a version. False,
  // and nothing set, otherwise.
  bool settle_disjoint_runs();
  // Runs at least this long on average are merged rather than sorted (a
  // tail of batches from several appenders is a few long ascending runs).
  static constexpr size_t kMergedRunLength = 64;

  // Set by a settle of disjoint stretches: slots_, offsets_, generations_
  // and images_ then stay in put order and settled indices go through it.
  std::vector<Stretch> stretches_;
  mutable size_t last_stretch_ = 0;
  base::HugeVector<uint8_t> dropped_;
  std::vector<ImageRun> image_runs_;  // empty: images_ holds every put's image
  // Set by a settle when kept runs were put: where each put's image lies,
  // by put index. A tail of scattered ids is a run per version, which
  // settled order visits out of put order: a search of the runs per image
  // cost more than the rest of the slot write. Cleared by the next put.
  base::HugeVector<const uint8_t*> put_images_;
  void note_put_images();
  mutable size_t last_image_run_ = 0;
  KeptWindows windows_;
  std::vector<size_t> run_starts_;  // where put() met a slot not above the last
  bool ordered_ = true;  // slots strictly ascending as put
  bool settled_ = false;
};

}  // namespace orvane_engine::image
