/*
 * Judges whether a CPU partition fits the machine and words the verdict. The total of columns,
 * harvest and service is compared with the allowed CPUs first, whatever the switch says. With the
 * switch on that is enough; with it off the service set must also be empty, the columns must match
 * the physical cores and the fan width the machine's threads. The first mismatch decides the text,
 * and the function works from the given facts alone.
 */
#include "dravik/src/topology_witness.hpp"

#include "orvane_engine/src/runtime/core_pin.hpp"

namespace dravik {

using orvane_engine::runtime::bracketed;

TopologyWitness topology_witness(const TopologyFacts& f) {
  using std::to_string;
  const uint64_t b = f.columns, s = f.harvest, c = f.service.size();
  const uint64_t e = b + s + c, d = f.allowed, w = f.fan_width, t = f.machine_threads, p = f.physical_cores;
  // With 8 columns, 7 harvest and 1 service CPU the partition holds 16, which passes only if the
  // machine allows 16.
  if (e != d) {
    return {false, "topology_witness_refused: the partition holds " + to_string(e) + " cpus (columns " + to_string(b) +
                       " + harvest " + to_string(s) + " + service " + to_string(c) + "), the machine " + to_string(d)};
  }
  // The fan width is shown in this text but not judged.
  if (f.switch_on) {
    return {true, "TOPOLOGY WITNESS ok: switch on, columns " + to_string(b) + " + harvest " + to_string(s) +
                      " + service " + to_string(c) + " = the machine's " + to_string(e) + " cpus, fan_width " +
                      to_string(w)};
  }
  if (c != 0) {
    return {false, "topology_witness_refused: the partition switch is OFF but the engine carved a service set of " +
                       to_string(c) + " cpus " + bracketed(f.service) + ": the pool runs " + to_string(b) +
                       " columns of " + to_string(p) + " physical cores"};
  }
  // With the switch off, 8 columns, 8 harvest and no service CPU on 16 allowed CPUs pass if there
  // are 8 physical cores and both fan width and threads are 16.
  if (b == p) {
    if (w == t) {
      return {true, "TOPOLOGY WITNESS ok: switch off, columns " + to_string(b) + " = physical cores " + to_string(p) +
                        ", fan_width " + to_string(w) + " = the machine's threads " + to_string(t)};
    }
    return {false, "topology_witness_refused: switch OFF, fan_width " + to_string(w) + " but the machine has " +
                       to_string(t) + " threads"};
  }
  return {false, "topology_witness_refused: switch OFF, " + to_string(b) + " columns for " + to_string(p) +
                     " physical cores"};
}

}  // namespace dravik
