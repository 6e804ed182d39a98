/*
 * Turns the grid terms of a step into views that borrow their bytes, refuses those whose shape
 * does not match those bytes, and puts the rest in name order. A term is decoded first, which
 * settles its element form, run table and ids; the shape checks come after, over the whole list,
 * so a decoded view is not yet fit to read. Grids lent for a session take a second path, where
 * slices and run tables are built first and the views are then made from them by index. Both paths
 * share one run joiner, which gives each run its first row. Refusals come back as error results
 * that name the tensor.
 */
#include "moe_compute/src/kernels/grid.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "compute_base/src/bf16e4.hpp"

namespace moe_compute::kernels {

namespace {
std::string n2s(uint64_t v) { return std::to_string(v); }
std::string str(std::string_view s) { return std::string(s); }
}  // namespace

// Three atoms fold into Bytes, so a view no longer tells u8, mxfp4x16 and e8m0x8 apart. An unknown
// atom gives nullopt, which grid_term_decode turns into a refusal.
std::optional<ElemForm> grid_form_code(std::string_view atom) {
  if (atom == "bf16") return ElemForm::Bf16;
  if (atom == "f32") return ElemForm::F32;
  if (atom == "u8" || atom == "mxfp4x16" || atom == "e8m0x8") return ElemForm::Bytes;
  if (atom == "fp8e4m3x8") return ElemForm::Fp8;
  if (atom == "bf16e4") return ElemForm::Bf16e4;
  return std::nullopt;
}

base::Result<GridView> grid_term_decode(const GridTermIn& t) {
  // A step decodes every term it is handed, a thousand and more for a head
  // cut into row groups: the name is made a string only for a refusal.
  const auto name = [&t] { return str(t.name); };
  if (!t.form_atom) {
    return base::error("grid: tensor " + name() + ": elem is not an atom (the door states the stored element)");
  }
  const auto form = grid_form_code(*t.form_atom);
  if (!form) {
    return base::error("grid: tensor " + name() + ": elem :" + str(*t.form_atom) +
                       " is not a grid element (bf16 | f32 | u8 | mxfp4x16 | e8m0x8 | fp8e4m3x8 | bf16e4)");
  }
  GridView v;
  v.name = t.name;
  v.rows = t.rows;
  v.row_bytes = t.row_bytes;
  v.stride = t.stride;
  v.form = *form;
  if (t.bin_is_other) return base::error("grid: tensor " + name() + ": bin is neither a binary nor a list of run binaries");
  if (t.bin) {
    v.bytes = *t.bin;
  } else {
    // The joiner derives each run's row count from its bytes and never compares the sum with
    // t.rows; view_check does that later.
    auto runs = grid_runs_join(t.name, t.run_bins, t.stride, *form == ElemForm::Bf16e4);
    if (!runs.ok()) return base::error(runs.take_error());
    v.runs = std::move(runs).value();
  }
  if (t.ids) {
    if (t.ids->size() % 4 != 0) {
      return base::error("grid: tensor " + name() + ": ids binary is " + n2s(t.ids->size()) +
                         " B, not a multiple of 4 (u32 LE)");
    }
    std::vector<uint32_t> ids(t.ids->size() / 4);
    // Copied rather than viewed in place, since a binary need not be aligned for uint32_t. The
    // bytes are taken as they stand, so the ids come out right on a little-endian host.
    if (!ids.empty()) std::memcpy(ids.data(), t.ids->data(), t.ids->size());
    v.ids = std::move(ids);
    // Kept apart from the vector's size: an empty ids binary still marks the view as a subset, and
    // view_check then refuses it because 0 ids cannot match a nonzero row count.
    v.has_ids = true;
  }
  return v;
}

base::Result<std::vector<RunEntry>> grid_runs_join(std::string_view name,
                                                   const std::vector<std::span<const uint8_t>>& runs,
                                                   uint64_t stride, bool coded) {
  // A zero stride is refused before the loop because the plain branch divides by it.
  if (runs.empty() || stride == 0) {
    return base::error("grid: tensor " + str(name) + ": an empty run list (or stride 0)");
  }
  std::vector<RunEntry> out;
  out.reserve(runs.size());
  uint64_t first = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    uint64_t rows = 0;
    if (coded) {
      // Coded rows vary in stored size, so the stride says nothing about their number and the
      // frame has to. Only the row count is used here; view_check compares the columns and byte
      // need.
      auto shape = compute_base::bf16e4_frame_shape(runs[i].data(), runs[i].size());
      if (!shape.ok()) return base::error("grid: tensor " + str(name) + ": coded run " + n2s(i) + ": " + shape.error());
      rows = shape.value().rows;
    } else {
      // Each run must end on a full stride, padding of its last row included. At stride 8 a run of
      // 24 B is 3 rows, while 22 B is refused even if the last row's values would fit.
      if (runs[i].empty() || runs[i].size() % stride != 0) {
        return base::error("grid: tensor " + str(name) + ": run " + n2s(i) + " is " + n2s(runs[i].size()) +
                           " B, not whole rows at stride " + n2s(stride));
      }
      rows = runs[i].size() / stride;
    }
    out.push_back({runs[i], first, rows});
    first += rows;  // bounded by the total bytes of the runs
  }
  return out;
}

bool grid_name_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // The zero-length case skips memcmp because an empty string_view may hold a null pointer, which
  // memcmp must not be given. memcmp compares unsigned bytes, so the order does not depend on the
  // signedness of char.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

void grid_dup_sort(std::vector<GridView>& views) {
  if (views.size() > 20) {
    // Hosts hand a step its tensors a few sorted runs at a time (each
    // tensor's row groups in order), and every step call sorts them again:
    // a list already in order costs one compare a view, and otherwise the
    // positions are sorted, not the views, each of which moves once. A
    // stable order is unique, so this is the order a stable sort of the
    // views gives.
    const auto less = [&views](uint32_t x, uint32_t y) { return grid_name_less(views[x].name, views[y].name); };
    std::vector<uint32_t> order;
    order.reserve(views.size());
    std::vector<uint32_t> run_ends;
    for (uint32_t i = 0; i < views.size(); ++i) {
      // Only a strict drop starts a new run, so equal names stay in one run and keep their order.
      // Names b, c, a, d give run ends 2 and then 4, and one merge yields the positions 2, 0, 1,
      // 3.
      if (i > 0 && less(i, i - 1)) run_ends.push_back(i);
      order.push_back(i);
    }
    if (run_ends.empty()) return;
    run_ends.push_back(static_cast<uint32_t>(views.size()));
    // Neighbouring runs merged pairwise until one is left, each merge
    // stable, as a bottom-up merge sort over the runs.
    while (run_ends.size() > 1) {
      std::vector<uint32_t> merged;
      uint32_t begin = 0;
      for (size_t r = 0; r < run_ends.size(); r += 2) {
        // An odd run out is carried to the next round unmerged. Ends 5, 9, 12 become 9, 12 and
        // then 12.
        if (r + 1 == run_ends.size()) {
          merged.push_back(run_ends[r]);
          break;
        }
        std::inplace_merge(order.begin() + begin, order.begin() + run_ends[r], order.begin() + run_ends[r + 1], less);
        merged.push_back(run_ends[r + 1]);
        begin = run_ends[r + 1];
      }
      run_ends = std::move(merged);
    }
    std::vector<GridView> sorted;
    sorted.reserve(views.size());
    for (uint32_t i : order) sorted.push_back(std::move(views[i]));
    views = std::move(sorted);
    return;
  }
  // Insertion sort for short lists. The strict compare never swaps equal names, so this path is
  // stable like the one above.
  for (size_t i = 1; i < views.size(); ++i) {
    for (size_t j = i; j > 0 && grid_name_less(views[j].name, views[j - 1].name); --j) std::swap(views[j], views[j - 1]);
  }
}

namespace {

// rows at stride with row_bytes in the last one fit `len` bytes (no wrap).
bool rows_fit(uint64_t rows, uint64_t row_bytes, uint64_t stride, uint64_t len) {
  if (rows == 0) return true;
  uint64_t need = 0;
  return !__builtin_mul_overflow(rows - 1, stride, &need) && !__builtin_add_overflow(need, row_bytes, &need) &&
         need <= len;
}

base::Status view_check(const GridView& v) {
  const auto name = [&v] { return str(v.name); };  // for a refusal only
  // Stands before the general check, which asks only for an even size: a row of 6 B would pass
  // there yet hold one and a half f32 values.
  if (v.form == ElemForm::F32 && v.row_bytes % 4 != 0) {
    return base::error("grid_shape: " + name() + ": an F32 value's row_bytes " + n2s(v.row_bytes) +
                       " is not a multiple of 4");
  }
  if (v.form == ElemForm::Bf16e4) {
    if (v.rows == 0 || v.row_bytes == 0 || v.row_bytes % 2 != 0) {
      return base::error("grid_shape: " + name() + ": a bf16e4 value of rows " + n2s(v.rows) + " row_bytes " +
                         n2s(v.row_bytes));
    }
    if (v.has_ids) {
      return base::error("grid_coded: " + name() +
                         ": a bf16e4 value is read whole (its rows are coded per run), never as an id subset");
    }
    uint64_t total = 0;
    // A single slice becomes one block carrying the view's own row count, so one loop serves both
    // storage shapes.
    const std::vector<RunBlock> blocks = grid_items_to_views(v);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const RunBlock& b = blocks[i];
      auto s = compute_base::bf16e4_frame_shape(b.bytes.data(), b.bytes.size());
      if (!s.ok()) return base::error("grid_e4_frame: " + name() + ": run " + n2s(i) + ": " + s.error());
      const auto& f = s.value();
      // For a coded value row_bytes is the decoded width at two bytes a value, so 256 columns must
      // state 512. Bytes after the frame's need are allowed.
      if (f.need > b.bytes.size() || f.cols * 2 != v.row_bytes || f.rows != b.rows) {
        return base::error("grid_e4_frame: " + name() + ": run " + n2s(i) + " frame says " + n2s(f.rows) + " x " +
                           n2s(f.cols) + " in " + n2s(f.need) + " B; the read gave " + n2s(b.rows) + " rows of " +
                           n2s(v.row_bytes / 2) + " values in " + n2s(b.bytes.size()) + " B");
      }
      total += f.rows;
    }
    if (total != v.rows) {
      return base::error("grid_runs: " + name() + ": the coded runs hold " + n2s(total) + " rows, the value " +
                         n2s(v.rows));
    }
    return base::ok_status();
  }
  // A stride of at least row_bytes keeps neighbouring rows from overlapping.
  if (v.rows == 0 || v.row_bytes == 0 || v.row_bytes % 2 != 0 || v.stride < v.row_bytes) {
    return base::error("grid_shape: " + name() + ": rows " + n2s(v.rows) + " row_bytes " + n2s(v.row_bytes) +
                       " stride " + n2s(v.stride));
  }
  if (!v.runs.empty()) {
    uint64_t total = 0;
    for (size_t i = 0; i < v.runs.size(); ++i) {
      const RunEntry& r = v.runs[i];
      // Each run must start where the previous one ended, so the runs tile the rows without gap or
      // overlap.
      if (r.first_row != total || r.rows == 0 || !rows_fit(r.rows, v.row_bytes, v.stride, r.bytes.size())) {
        return base::error("grid_runs: " + name() + ": run " + n2s(i) + " is rows [" + n2s(r.first_row) + ", +" +
                           n2s(r.rows) + ") in " + n2s(r.bytes.size()) + " B at stride " + n2s(v.stride) +
                           "; expected to start at row " + n2s(total));
      }
      total += r.rows;
    }
    if (total != v.rows) {
      return base::error("grid_runs: " + name() + ": the runs hold " + n2s(total) + " rows, the value " + n2s(v.rows));
    }
  } else if (!rows_fit(v.rows, v.row_bytes, v.stride, v.bytes.size())) {
    return base::error("grid_short: " + name() + ": " + n2s(v.bytes.size()) + " B for " + n2s(v.rows) +
                       " rows at stride " + n2s(v.stride));
  }
  if (v.has_ids) {
    bool ascending = true;
    // Strictly ascending ids also rule out duplicates.
    for (size_t i = 1; i < v.ids.size(); ++i) ascending = ascending && v.ids[i] > v.ids[i - 1];
    if (v.ids.size() != v.rows || !ascending) {
      return base::error("grid_ids: " + name() + ": " + n2s(v.ids.size()) + " ids for " + n2s(v.rows) +
                         " rows, or not strictly ascending");
    }
  }
  return base::ok_status();
}

}  // namespace

// Shapes are checked in the caller's order before sorting, so the first bad view as given is the
// one reported.
base::Result<std::vector<GridView>> grid_views_check(std::vector<GridView> views) {
  for (const GridView& v : views) {
    auto st = view_check(v);
    if (!st.ok()) return base::error(st.error());
  }
  grid_dup_sort(views);
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < views.size(); ++i) {
    if (views[i].name == views[i - 1].name) return base::error("grid_dup: " + str(views[i].name) + " given twice");
  }
  return views;
}

base::Result<StepGridBytes> step_grid_bytes(const std::vector<LentGrid>& lent) {
  StepGridBytes out;
  for (const LentGrid& g : lent) {
    // A single run goes through unmeasured, since it needs no first row. An empty list falls to
    // the joiner, which refuses it.
    if (g.runs.size() == 1) {
      out.slices.push_back(g.runs[0]);
      // Each grid pushes to both vectors, one entry being an empty placeholder, so index i means
      // the same grid in both.
      out.run_tables.emplace_back();
      continue;
    }
    auto table = grid_runs_join(g.name, g.runs, g.stride, g.form == ElemForm::Bf16e4);
    if (!table.ok()) return base::error(table.take_error());
    out.slices.emplace_back();
    out.run_tables.push_back(std::move(table).value());
  }
  return out;
}

std::vector<GridView> step_grid_views(const std::vector<LentGrid>& lent, const StepGridBytes& bytes) {
  std::vector<GridView> out;
  out.reserve(lent.size());
  for (size_t i = 0; i < lent.size(); ++i) {
    GridView v;
    // Borrows the string inside lent, so the lent grids must outlive the views and stay where they
    // are.
    v.name = lent[i].name;
    v.bytes = bytes.slices.at(i);
    v.runs = bytes.run_tables.at(i);
    v.rows = lent[i].rows;
    v.row_bytes = lent[i].row_bytes;
    v.stride = lent[i].stride;
    v.form = lent[i].form;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<RunBlock> grid_items_to_views(const GridView& view) {
  std::vector<RunBlock> out;
  if (view.runs.empty()) {
    out.push_back({view.bytes, view.rows, 0, view.rows});
    return out;
  }
  // Start and end count within the block, not the tensor: runs of 4 and 3 rows give 0 to 4 and 0
  // to 3, and first_row is dropped.
  for (const RunEntry& r : view.runs) out.push_back({r.bytes, r.rows, 0, r.rows});
  return out;
}

std::string group_name(std::string_view name, uint64_t g) {
  // Written by hand: a cut layer names dozens of groups a decode step, and
  // snprintf cost as much as the rest of their lookups.
  char digits[20];
  int n = 0;
  // Digits come out lowest first and are appended in reverse. Group 37 stores 7, 3, gets two zeros
  // of padding and ends as #g0037; the do loop gives group 0 its one digit. The padding keeps name
  // order equal to number order up to group 9999.
  do {
    digits[n++] = static_cast<char>('0' + g % 10);
    g /= 10;
  } while (g != 0);
  std::string out;
  out.reserve(name.size() + 2 + static_cast<size_t>(std::max(n, 4)));
  out.append(name);
  out.append("#g");
  out.append(static_cast<size_t>(std::max(0, 4 - n)), '0');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

std::string expert_name(std::string_view name, uint64_t e) {
  // Enough for the two-letter tag, 20 digits and the terminator; expert 7 gives #e007.
  char buf[32];
  std::snprintf(buf, sizeof buf, "#e%03llu", static_cast<unsigned long long>(e));
  return str(name) + buf;
}

}  // namespace moe_compute::kernels
