#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/src/os_error.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace orvane_engine::ingest {
namespace {

// What says a file is the one the first pass began on: its size and its
// modification time. The two passes must read the same bytes; a file still
// being written gives each pass other bytes (a last line completed, lines
// added), and edges of one version stored with nodes of another.
struct FileMark {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileMark&) const = default;
};

base::Result<FileMark> mark_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::error("stream_edgelist: " + path + ": " + base::os_error_text(errno));
  return FileMark{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

void let_go_and_refresh(store::RefreshHold& hold, store::ShardEngine& engine) {
  if (!hold.let_go()) return;
  if (std::optional<write::AppendEntry> entry = write::AppendEntry::enter(engine)) store::refresh_after_hold(engine);
}

base::Result<IngestCounts> run_edgelist_passes(const std::string& path, std::optional<uint64_t> limit,
                                               uint64_t window, const PassSink& sink) {
  const uint64_t block = runtime::ingest_block();
  const bool synth = is_synth_path(path);
  const int passes = synth ? 1 : 2;
  IngestCounts counts;
  uint64_t edges_written = 0;
  auto written = [&] {
    return " [already written by this ingest: " + std::to_string(edges_written) + " edges + " +
           std::to_string(counts.nodes) + " nodes]";
  };
  // Taken once, just after the first open: every later look must find the
  // same.
  std::optional<FileMark> mark;
  auto changed = [&](uint64_t at_start, uint64_t now) {
    return base::error("stream_edgelist: " + path + " changed during the ingest (" + std::to_string(at_start) +
                       " bytes at its start, " + std::to_string(now) +
                       " now, or a new modification time): the ingest is refused, never guessed" + written());
  };
  auto unchanged = [&]() -> base::Status {
    if (!mark) return base::ok_status();
    base::Result<FileMark> now = mark_of(path);
    if (!now.ok()) return base::error(now.error() + written());
    if (now.value() == *mark) return base::ok_status();
    return changed(mark->size, now.value().size);
  };
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  uint64_t first_end = 0;
  for (int pass = 0; pass < passes; ++pass) {
    base::Result<std::unique_ptr<EdgelistCursor>> cursor = EdgelistCursor::open(path, block, pass == 1, limit);
    if (!cursor.ok()) return base::error(cursor.take_error() + (pass == 0 ? "" : written()));
    EdgelistCursor& c = *cursor.value();
    // The size is the first pass's: the cursor reads up to the end it took.
    if (pass == 0 && !synth) {
      first_end = c.range_end();
      base::Result<FileMark> m = mark_of(path);
      if (!m.ok()) return base::error(m.take_error());
      mark = m.value();
      // Without a limit the cursor's end is the size its open saw.
      if (!limit && mark->size != first_end) return changed(first_end, mark->size);
    }
    if (base::Status st = unchanged(); !st.ok()) return base::error(st.error());
    if (c.range_end() != first_end) {
      return base::error("stream_edgelist: " + path + " changed during the ingest (the range read ends at byte " +
                         std::to_string(first_end) + " in pass one, " + std::to_string(c.range_end()) +
                         " in pass two): the ingest is refused, never guessed" + written());
    }
    while (true) {
      base::Result<uint64_t> n = c.next_edges(window, edges, ids);
      if (!n.ok()) return base::error(n.error() + written());
      if (n.value() == 0) break;
      // Before a window is written: a change seen now leaves it unwritten.
      if (base::Status st = unchanged(); !st.ok()) return base::error(st.error());
      base::Result<WindowWritten> w = sink(edges, ids);
      if (!w.ok()) return base::error(w.take_error());
      counts.nodes += w.value().nodes;
      edges_written += w.value().edges;
    }
    if (base::Status st = unchanged(); !st.ok()) return base::error(st.error());
    if (pass == 0) {
      counts.edges = c.edges();
      counts.malformed = c.malformed();
      counts.extra_fields = c.extra_fields();
    } else if (c.edges() != counts.edges) {
      return base::error("stream_edgelist: " + path + " changed between the two passes (" +
                         std::to_string(counts.edges) + " edges read in pass one, " + std::to_string(c.edges()) +
                         " in pass two): the ingest is refused, never guessed" + written());
    }
  }
  return counts;
}

}  // namespace orvane_engine::ingest
