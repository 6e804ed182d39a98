// The topology witness of shard_machine/0: whether the CPU partition, the
// pool's fan width and the machine agree, as a verdict and a text. It only
// reports; nothing in the engine acts on a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravik {

struct TopologyFacts {
  bool switch_on = false;              // the CPU partition switch
  uint64_t columns = 0;                // primaries
  uint64_t harvest = 0;                // siblings
  std::vector<uint64_t> service;       // the held-back CPUs
  uint64_t allowed = 0;                // allowed CPUs of the machine
  uint64_t fan_width = 0;              // the pool width
  uint64_t machine_threads = 0;        // the thread width in force
  uint64_t physical_cores = 0;         // core groups among the allowed CPUs, at least 1
};

struct TopologyWitness {
  bool ok = false;
  std::string text;
};

TopologyWitness topology_witness(const TopologyFacts& f);

}  // namespace dravik
