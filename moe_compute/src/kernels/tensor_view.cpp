/*
 * Makes a GEMM operand from a view: a ready operand is answered first, whatever the form;
 * otherwise the form picks the member to resolve. Refused cell reads and flat ranges past their
 * buffer return as errors, while a missing cell read or a form that cannot be resolved panics.
 */
#include "moe_compute/src/kernels/tensor_view.hpp"

#include <string>

#include "base/src/panic.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

const CellsView& read_of(const CellsHandle& h) {
  if (!h.view) base::panic("cell_view_read: a cell reference without its read");
  return *h.view;
}

}  // namespace

base::Result<GemmOperand> cell_view_read(const TensorView& v) {
  if (v.operand) return *v.operand;
  switch (v.form) {
    case ViewForm::Cells: {
      const CellsHandle& h = v.cells.read;
      auto c = cell_view_object(read_of(h), h.data.data(), h.data.size(), v.cells.object, 0);
      if (!c.ok()) return base::error(c.take_error());
      return GemmOperand(CellsOperand{std::move(c).value()});
    }
    case ViewForm::Groups: {
      const GroupsRef& g = v.groups;
      auto gv = cell_groups_read(read_of(g.read), g.read.data.data(), g.read.data.size(), g.first, g.count,
                                 g.rows_per_group);
      if (!gv.ok()) return base::error(gv.take_error());
      return GemmOperand(GroupsOperand{std::move(gv).value(), g.rows_per_group});
    }
    case ViewForm::Flat: {
      const SharedFlat& f = v.flat;
      const uint64_t have = f.owner ? f.owner->size() : 0;
      // Comparing len with have - offset avoids a sum that could wrap, and the first test keeps
      // that subtraction from going below zero. With have 100 and offset 90, a len of 20 is
      // refused.
      if (f.offset > have || f.len > have - f.offset) {
        return base::error("cell_view_read: flat rows [" + n2s(f.offset) + ", +" + n2s(f.len) +
                           ") pass their shared buffer of " + n2s(have) + " B");
      }
      // An empty range may come without an owner, so the owner is dereferenced only when len is
      // above 0.
      const std::span<const uint8_t> bytes =
          f.len == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(f.owner->data() + f.offset, f.len);
      return GemmOperand(FlatOperand{bytes, f.owner});
    }
    default: break;
  }
  base::panic("cell_view_read: a view of a passing form without its operand");
}

}  // namespace moe_compute::kernels
