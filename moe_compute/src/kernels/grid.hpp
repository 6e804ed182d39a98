// The step's weight inputs as the kernels see them: the grid terms a step
// brings (already taken apart by the NIF layer), the runs of a tensor stored
// in several pieces, the checked and name-sorted views, and the small-tensor
// readers that widen a weight to f32.
//
// Views borrow everything they point to (the terms' binaries, lent runs) for
// one step call and are immutable once built, so a step's parallel jobs read
// them freely.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"

namespace moe_compute::kernels {

// Element forms as views and readers carry them.
enum class ElemForm : uint8_t { Bf16 = 0, F32 = 1, Bytes = 2, Fp8 = 3, Bf16e4 = 4 };

// One run of a tensor: its bytes, the row index of its first row within the
// tensor, and its row count.
struct RunEntry {
  std::span<const uint8_t> bytes;
  uint64_t first_row = 0;
  uint64_t rows = 0;
};

struct GridView {
  std::string_view name;
  std::span<const uint8_t> bytes;  // empty when runs is not
  std::vector<RunEntry> runs;      // empty for one contiguous slice
  uint64_t rows = 0, row_bytes = 0, stride = 0;
  bool has_ids = false;  // the view holds only the rows named by ids
  std::vector<uint32_t> ids;
  ElemForm form = ElemForm::Bf16;
};

// A grid term as the NIF layer hands it over: the pieces of the 7-tuple with
// the Erlang shapes already told apart.
struct GridTermIn {
  std::string_view name;
  std::optional<std::span<const uint8_t>> bin;       // one binary: the whole tensor
  std::vector<std::span<const uint8_t>> run_bins;    // else its runs in row order
  bool bin_is_other = false;                         // neither a binary nor a list of binaries
  uint64_t rows = 0, row_bytes = 0, stride = 0;
  std::optional<std::span<const uint8_t>> ids;       // nil: none
  std::optional<std::string_view> form_atom;         // none: the form was not an atom
};

// The code of a form atom, or none for an atom that is not a grid element.
std::optional<ElemForm> grid_form_code(std::string_view atom);

// One term into a view (not yet shape-checked).
base::Result<GridView> grid_term_decode(const GridTermIn& term);

// The runs of one tensor with their first rows. Coded runs are bf16e4 frames
// whose row count is read from the frame.
base::Result<std::vector<RunEntry>> grid_runs_join(std::string_view name,
                                                   const std::vector<std::span<const uint8_t>>& runs,
                                                   uint64_t stride, bool coded);

// Byte order over the shorter length, then the shorter name first.
bool grid_name_less(std::string_view a, std::string_view b);
// Sorts by name in place.
void grid_dup_sort(std::vector<GridView>& views);

// Checks every view's shape, sorts by name and refuses a name given twice.
base::Result<std::vector<GridView>> grid_views_check(std::vector<GridView> views);

// A grid the session borrowed from the engine for its whole life; it never
// has ids.
struct LentGrid {
  std::string name;
  std::vector<std::span<const uint8_t>> runs;  // in row order
  uint64_t rows = 0, row_bytes = 0, stride = 0;
  ElemForm form = ElemForm::Bf16;
};

// Per step, index-aligned with the lent grids: a single run is used in place
// (slice), several get a run table.
struct StepGridBytes {
  std::vector<std::span<const uint8_t>> slices;
  std::vector<std::vector<RunEntry>> run_tables;
};

base::Result<StepGridBytes> step_grid_bytes(const std::vector<LentGrid>& lent);
// REQUIRES: bytes built from the same lent grids.
std::vector<GridView> step_grid_views(const std::vector<LentGrid>& lent, const StepGridBytes& bytes);

// One block per run, or one for the single slice: {bytes, rows, 0, rows}.
struct RunBlock {
  std::span<const uint8_t> bytes;
  uint64_t rows = 0, start = 0, end = 0;
};
std::vector<RunBlock> grid_items_to_views(const GridView& view);

// "{}#g{:04}" and "{}#e{:03}".
std::string group_name(std::string_view name, uint64_t g);
std::string expert_name(std::string_view name, uint64_t e);

}  // namespace moe_compute::kernels
