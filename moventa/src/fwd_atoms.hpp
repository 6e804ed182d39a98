// The forward family's one table of atoms, in its fixed order, made on the
// first use by any forward entry.
#pragma once

#include "nif_bind/nif_bind.hpp"

namespace moventa::fwd_nif {

enum FwdAtom : size_t {
  kOk, kBegin, kLayer, kFinish, kFinishIds, kDone, kNeed, kExchange, kCallIds, kEmbed, kSample, kLogitsOf,
  kTp, kAttn, kRoute, kLatent, kMlp, kMlaQ, kMlaO, kHead, kBeginIds, kClosed, kAlreadyClosed, kRefused
};
inline nif::AtomGroup<24> fwd_nif_atoms{{"ok", "begin", "layer", "finish", "finish_ids", "done", "need", "exchange",
                                         "call_ids", "embed", "sample", "logits_of", "tp", "attn", "route", "latent",
                                         "mlp", "mla_q", "mla_o", "head", "begin_ids", "closed", "already_closed",
                                         "refused"}};

}  // namespace moventa::fwd_nif
