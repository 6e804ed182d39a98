/*
 * Opens an image in two stages that differ in who owns the descriptor. First the header page is
 * read and judged with a bare descriptor, which close_with releases on error. Then an engine is
 * built around it, and later failures drop the engine instead. The graph slots are filled from the
 * header before the node count is checked against the file size, which is harmless because the
 * engine is not shared until it is returned.
 */
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/regular_file.hpp"
#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/store/index_map.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/opening/open.hpp"

namespace orvane_engine::fatnode {

namespace {

io::IoError close_with(int fd, io::IoError e) {
  (void)::close(fd);
  return e;
}

}  // namespace

io::IoResult<std::unique_ptr<store::ShardEngine>> open_fatnode(const std::string& path, io::OpenFn open) {
  // A FIFO would hold the open until a writer came, a device is no image:
  // only a regular file is opened (base::open_regular).
  auto opened = base::open_regular_with(
      path.c_str(), O_RDONLY, 0666,
      [open](const char* p, int flags, mode_t mode) { return io::open_direct_counted(p, flags, mode, open); });
  // A path that names something other than a regular file is the caller's mistake and gets
  // kInvalidInput; other failures go on to the O_DIRECT text below with their OS error.
  if (!opened.ok() && opened.error().not_regular != 0) {
    return io::IoError::msg("open_fatnode: " + path + ": " + opened.error().text(), io::IoError::Kind::kInvalidInput);
  }
  const int fd = opened.ok() ? opened.value().fd : -1;
  if (fd < 0) {
    const int err = opened.error().err;
    return io::IoError::msg(
        "acking (writable) node requires O_DIRECT for durability (the append path does no fsync); the filesystem "
        "rejected O_DIRECT on " +
        path + ": " + io::IoError::os(err).text());
  }
  // O_DIRECT transfers need aligned offsets and lengths, so a whole page is read although the
  // header takes only 64 bytes.
  io::PageBuf head = io::page_buf_alloc(kPage);
  if (auto r = io::pread_exact(fd, head.addr(), kPage, 0); !r.ok()) return close_with(fd, r.error());
  bool magic_ok = false;
  const FatHeader h = fat_header_decode(head.addr(), magic_ok);
  // Identity is tested before completeness, so the incomplete text is given only for a file that
  // carries the image's magic.
  if (!h.is_image() || !magic_ok) return close_with(fd, io::IoError::msg(kBadHeaderText, io::IoError::Kind::kInvalidData));
  if (!h.complete()) return close_with(fd, io::IoError::msg(kIncompleteText, io::IoError::Kind::kInvalidData));

  auto dense = store::IndexMap::make();
  if (!dense.ok()) return close_with(fd, dense.error());
  auto dead = store::IndexMap::make();
  if (!dead.ok()) return close_with(fd, dead.error());
  // The descriptor passes to the engine here. From now on errors must go through drop_with;
  // close_with would leave the engine holding a closed descriptor.
  std::unique_ptr<store::ShardEngine> engine =
      opening::shard_engine_build(fd, path, /*lock_free_append=*/false, std::move(dense.value()), std::move(dead.value()));
  auto drop_with = [&engine](io::IoError e) -> io::IoError {
    lifecycle::shard_engine_drop(std::move(engine));
    return e;
  };
  if (auto p0 = opening::read_log_page0(engine->log_fd); !p0.ok()) return drop_with(p0.error());

  GraphSlots& slots = graph_slots(*engine);
  slots.kind_tag = kFatNodeStore;
  slots.facts.node_count = h.node_count;
  slots.facts.rank_table = h.rank_table();
  // With a rank table and 1000 nodes the table ends at 64 + 8000 = 8064, so the records start at
  // 8192 and the file must hold at least 8192 + 64000 = 72192 bytes.
  slots.facts.node_table_base = node_table_base(h.rank_table(), h.node_count);
  slots.facts.has_rels = h.has_rels();
  slots.facts.overflow_at = h.overflow_at;

  auto size = io::file_size(engine->log_fd);
  if (!size.ok()) return drop_with(size.error());
  // The readers size frontiers and visited sets by the node count, so a count
  // the file cannot hold would let one header field claim any amount of
  // memory: every record must lie inside the file.
  if (!node_table_fits(slots.facts.node_table_base, h.node_count, size.value()))
    return drop_with(io::IoError::msg(node_table_misfit_text(h.node_count, size.value()), io::IoError::Kind::kInvalidData));
  // Both marks take the one size measured above, the same figure the node table was checked
  // against.
  engine->append_cursor.store(size.value(), std::memory_order_release);
  engine->durable_end.store(size.value(), std::memory_order_release);
  return engine;
}

}  // namespace orvane_engine::fatnode
