/*
 * Registers this directory's open-time work with the store: the two recoveries travel together in
 * one OpenRecoveries value, and the colocated-pack attach goes in by a separate call.
 */
#include "orvane_engine/src/graph/open_recoveries.hpp"

#include "orvane_engine/src/graph/coloc_attach.hpp"
#include "orvane_engine/src/graph/reloc_open.hpp"
#include "orvane_engine/src/graph/respill.hpp"
#include "orvane_engine/src/opening/open_recovery_hooks.hpp"

namespace orvane_engine::graph {

void install_open_recoveries() {
  opening::OpenRecoveries r;
  r.relocation_state = reloc_state_at_open;
  r.recover_fat = recover_fat;
  opening::install_open_recoveries(r);
  opening::install_coloc_attach(coloc_attach_at_open);
}

}  // namespace orvane_engine::graph
