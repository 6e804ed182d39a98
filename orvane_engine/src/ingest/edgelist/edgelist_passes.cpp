#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"

#include <vector>

#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::ingest {

base::Result<IngestCounts> run_edgelist_passes(const std::string& path, std::optional<uint64_t> limit,
                                               uint64_t window, const PassSink& sink) {
  const uint64_t block = settings::ingest_block();
  const int passes = is_synth_path(path) ? 1 : 2;
  IngestCounts counts;
  uint64_t edges_written = 0;
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  for (int pass = 0; pass < passes; ++pass) {
    base::Result<std::unique_ptr<EdgelistCursor>> cursor = EdgelistCursor::open(path, block, pass == 1, limit);
    if (!cursor.ok()) return base::error(cursor.take_error());
    EdgelistCursor& c = *cursor.value();
    while (true) {
      base::Result<uint64_t> n = c.next_edges(window, edges, ids);
      if (!n.ok()) {
        return base::error(n.error() + " [already written by this ingest: " + std::to_string(edges_written) +
                           " edges + " + std::to_string(counts.nodes) + " nodes]");
      }
      if (n.value() == 0) break;
      base::Result<WindowWritten> w = sink(edges, ids);
      if (!w.ok()) return base::error(w.take_error());
      counts.nodes += w.value().nodes;
      edges_written += w.value().edges;
    }
    if (pass == 0) {
      counts.edges = c.edges();
      counts.malformed = c.malformed();
      counts.extra_fields = c.extra_fields();
    } else if (c.edges() != counts.edges) {
      return base::error("stream_edgelist: " + path + " changed between the two passes (" +
                         std::to_string(counts.edges) + " edges read in pass one, " + std::to_string(c.edges()) +
                         " in pass two): the ingest is refused, never guessed");
    }
  }
  return counts;
}

}  // namespace orvane_engine::ingest
