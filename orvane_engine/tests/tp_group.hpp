// Groups of ranks for the link's tests: every rank a child process of the
// test, each on its own loopback address (rank r on 127.0.0.(r+1)), linked to
// every other rank over real TCP and armed through the user-space record
// layer, with fresh random key materials for each direction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_engine/src/link/link.hpp"
#include "orvane_engine/src/link/window.hpp"

namespace tp_test {

namespace tl = orvane_engine::link;

// 127.0.0.(r+1) in network order.
uint32_t rank_addr(uint64_t rank);

tl::TpKeyMaterial random_material();

// One rank's view inside its child process.
struct Rank {
  uint64_t rank;
  uint64_t ranks;
  std::shared_ptr<tl::TpWindow> window;
  std::vector<std::shared_ptr<tl::LinkCell>> links;  // null at the own rank
};

// Runs `body` in `ranks` child processes and answers what each returned, in
// rank order; a child that fails to link answers "link: <why>", one that
// dies "died".
std::vector<std::string> run_group(uint64_t ranks, const std::function<std::string(Rank&)>& body);

// A linked, armed pair inside this process: {a, b}, a's tx is b's rx.
struct Pair {
  std::shared_ptr<tl::LinkCell> a, b;
};
Pair ready_pair();

}  // namespace tp_test
