// Owned object heads: for heads (anchors) the caller holds, the run as
// stored at each anchor: the head, its manifest and, for an object whose run
// fits the head's page, its cells. Each run is checked against its anchor;
// the answer is the manifest (one block locator per block) per object, and
// the bytes of fitting objects are copied to the caller's destinations.
// CELL runs are refused: they read through the CELL read.
//
// Thread-safety: any thread against live engines; one task per engine, each
// with its own requests, result slot and destinations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/objects/routing.hpp"
#include "orvane_engine/src/objects/run_format.hpp"

namespace orvane_engine::objects {

struct HeadOutcome {
  bool read = false;
  std::vector<uint64_t> locators;  // read: one per block
  uint8_t code = 4;                // failed
  uint64_t detail = 0;
};

struct HeadsRead {
  std::vector<HeadOutcome> outcomes;
  uint64_t runs = 0;
};

// The head and manifest of a run as read (`run`, from its head container on)
// checked against its anchor: the block locators, or the detail of the
// check that failed (a broken run).
struct ManifestCheck {
  bool ok = false;
  uint64_t detail = 0;
  std::vector<uint64_t> locators;
};
ManifestCheck run_manifest_check(const ObjectRouting& routing, std::span<const uint8_t> anchor,
                                 std::span<const uint8_t> run);

// `destinations` is indexed like the anchors; an empty span wants no bytes.
// Without `fit_locators` a run that fits its page answers no locators (its
// single one is still checked): the get has its bytes and never asks.
// `layouts`, when given, holds each anchor's object_head_decode.
io::IoResult<HeadsRead> owned_object_heads(const ObjectRouting& routing,
                                           std::span<const std::span<const uint8_t>> anchors,
                                           std::span<const std::span<uint8_t>> destinations, bool resident_only,
                                           bool fit_locators = true, std::span<const ObjectLayout> layouts = {});

// A run that fits its head's page, read from a page the caller already holds
// (`page`, the log page at `page_offset` of the anchor's home engine, whose
// durable end is `durable`): true when the head there is the anchor, byte for
// byte, the run checks and its bytes are in `dst`. False decides nothing:
// the run is then read as owned_object_heads reads it, which gives every
// failure its answer.
bool fit_run_from_page(const ObjectRouting& routing, std::span<const uint8_t> anchor, const ObjectLayout& layout,
                       const uint8_t* page, uint64_t page_offset, uint64_t durable, std::span<uint8_t> dst);

}  // namespace orvane_engine::objects
