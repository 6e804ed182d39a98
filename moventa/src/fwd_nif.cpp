// NIF entries of the forward family of moventa. The three forward resource
// types are registered here, under the fwd_nif path.
#include "moventa/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"

namespace moventa::fwd_nif {

KORVEL_RESOURCE(FwdSpecRes, "moventa::fwd_nif::FwdSpecRes");
KORVEL_RESOURCE(FwdSessRes, "moventa::fwd_nif::FwdSessRes");
KORVEL_RESOURCE(FwdPrefixRes, "moventa::fwd_nif::FwdPrefixRes");

}  // namespace moventa::fwd_nif
