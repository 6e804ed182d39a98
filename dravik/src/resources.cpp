// Registration of dravik's resource types. One translation unit keeps the
// order in which the load opens them; a refused open fails the load there.
#include "dravik/src/resources.hpp"

namespace dravik {

KORVEL_RESOURCE(ShardRes, "dravik::ShardRes");
KORVEL_RESOURCE(EdgelistRes, "dravik::EdgelistRes");
KORVEL_RESOURCE(WalkStateRes, "dravik::WalkStateRes");
KORVEL_RESOURCE(LocalDriveRes, "dravik::LocalDriveRes");
KORVEL_RESOURCE(IdSet, "dravik::IdSet");
KORVEL_RESOURCE(TracePath, "dravik::TracePath");
KORVEL_RESOURCE(GridLentRes, "dravik::GridLentRes");
KORVEL_RESOURCE(GridEngineSet, "dravik::GridEngineSet");
KORVEL_RESOURCE(CellsRes, "dravik::CellsRes");
KORVEL_RESOURCE(ModelShardsRes, "dravik::ModelShardsRes");
KORVEL_RESOURCE(WeightGraphRes, "dravik::WeightGraphRes");
KORVEL_RESOURCE(ColocRes, "dravik::ColocRes");
KORVEL_RESOURCE(tp_link_nif::TpListenRes, "dravik::tp_link_nif::TpListenRes");
KORVEL_RESOURCE(tp_link_nif::TpWindowRes, "dravik::tp_link_nif::TpWindowRes");
KORVEL_RESOURCE(tp_link_nif::TpLinkRes, "dravik::tp_link_nif::TpLinkRes");

}  // namespace dravik
