/*
 * Turns the arith image of a shard into its column store, one region of a header and packed lines
 * per registered column. build_column_store checks the image head, replaces the old file, and
 * reads the image once per column through a ColumnPass, which folds slots into lines and writes
 * them in runs. A column's header is written twice, first as being written and last as complete
 * with its digest, so a build that stops halfway leaves that column marked unfinished. The
 * checkpoint step drops the cached mapping before a build and makes pages of the old store stale
 * after it.
 */
#include "orvane_engine/src/column/column_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/src/image/store_identity.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

namespace {

constexpr uint64_t kPage = 4096;
// A multiple of kPage, so the page-by-page walk of a piece never meets a page cut in two.
constexpr uint64_t kPiece = 1ull << 20;
constexpr uint64_t kRunBytes = 1ull << 20;

using Words = std::array<uint64_t, 7>;

// One column's pass over the image pages.
class ColumnPass {
 public:
  ColumnPass(int out_fd, uint64_t n, uint64_t region_first_container, const store::ColumnEntry& column)
      : fd_(out_fd),
        n_(n),
        key_(column.key),
        bits_(column.kind == kColumnKindBits),
        per_line_(bits_ ? kBitsPerLine : kValuesPerLine),
        base_(region_first_container) {
    // Every line starts from this. Slots past n in the last line are never folded, so they keep
    // the empty value, or a zero bit in a bit column.
    template_.fill(bits_ ? 0 : kColumnEmpty);
    run_.reserve(kRunBytes);
  }

  uint64_t lines_expected() const { return bits_ ? column_bit_lines(n_) : column_value_lines(n_); }
  uint64_t lines_written() const { return written_; }
  uint64_t lines_open() const { return open_.size(); }
  bool collision() const { return collision_; }
  // The digest of the lines written; the padding after them, zeros up to
  // the region's end, adds its own share (block_digest).
  uint64_t lines_digest() const { return digest_; }
  const std::optional<io_conveyor::IoError>& error() const { return error_; }

  // The page at image offset `a`.
  void visit(uint64_t a, const uint8_t* page) {
    // The first write error sticks: later visits and flushes do nothing, and the caller finds it
    // in error().
    if (error_) return;
    // Slot i lies in container i + 1, behind the image's head. Page 0 therefore holds slots 0 to
    // 62, and the page at 4096 holds slots 63 to 126.
    const uint64_t i0 = a == 0 ? 0 : a / 64 - 1;
    const uint64_t i1 = std::min(n_, a / 64 + 63);
    uint64_t i = i0;
    while (i < i1 && !error_) {
      const uint64_t h = i / per_line_;
      const uint64_t first = per_line_ * h;
      const uint64_t m = std::min(n_ - first, per_line_);
      const uint64_t stop = std::min(i1, first + m);
      Words stack_line;
      Words* line = &stack_line;
      uint32_t* count = nullptr;
      if (i == first && stop == first + m) {
        stack_line = template_;
      } else {
        // The template goes in only when the entry is new; later pages must keep the slots already
        // folded.
        auto [it, fresh] = open_.try_emplace(h);
        if (fresh) it->second.words = template_;
        line = &it->second.words;
        count = &it->second.count;
      }
      for (uint64_t s = i; s < stop; ++s) fold_slot(*line, s - first, page + (64 + 64 * s - a));
      if (count == nullptr) {
        emit(h, *line);
      } else {
        *count += static_cast<uint32_t>(stop - i);
        // m is the number of slots the line really has, so a short last line closes too. The words
        // are copied out first because `line` points into the entry that erase destroys.
        if (*count == m) {
          const Words done = *line;
          open_.erase(h);
          emit(h, done);
        }
      }
      i = stop;
    }
  }

  // Writes the lines still in the run buffer.
  void flush() {
    if (error_ || run_.empty()) return;
    if (auto r = image::pwrite_all(fd_, run_.data(), run_.size(), 64 * (base_ + run_first_)); !r.ok()) error_ = r.error();
    run_.clear();
  }

 private:
  struct OpenLine {
    Words words{};
    uint32_t count = 0;
  };

  // A slot without a record becomes the empty value, or stays a zero bit. A bit column keeps only
  // the lowest bit of the field.
  void fold_slot(Words& w, uint64_t k, const uint8_t* c) {
    const bool present = container_family(c) == kFamilyRecord;
    if (bits_) {
      if (present && (container_read_u64(c, kContainerBytes, key_) & 1) != 0) w[k / 64] |= uint64_t{1} << (k % 64);
      return;
    }
    if (!present) {
      w[k] = kColumnEmpty;
      return;
    }
    const uint64_t v = container_read_u64(c, kContainerBytes, key_);
    // Set only for a record that is present: its real value looks like an empty slot, and the
    // header has to say so.
    if (v == kColumnEmpty) collision_ = true;
    w[k] = v;
  }

  void emit(uint64_t h, const Words& words) {
    // A gap in the line numbers or a full buffer starts a new run, as one write covers only
    // neighbouring lines.
    if (!run_.empty() && (h != run_first_ + run_.size() / 64 || run_.size() >= kRunBytes)) {
      flush();
      if (error_) return;
    }
    if (run_.empty()) run_first_ = h;
    const auto line = encode_column_line(words);
    run_.insert(run_.end(), line.begin(), line.end());
    // A wrapping sum of shares, each taking in the line's index, so the order in which lines are
    // emitted does not matter.
    digest_ += column_line_digest(h, line.data());
    ++written_;
  }

  int fd_;
  uint64_t n_;
  uint64_t key_;
  bool bits_;
  uint64_t per_line_;
  uint64_t base_;
  Words template_{};
  std::unordered_map<uint64_t, OpenLine> open_;
  std::vector<uint8_t> run_;
  uint64_t run_first_ = 0;
  uint64_t written_ = 0;
  uint64_t digest_ = 0;
  bool collision_ = false;
  std::optional<io_conveyor::IoError> error_;
};

// The digest share of zero containers at line indexes [from, to).
uint64_t zero_lines_digest(uint64_t from, uint64_t to) {
  static constexpr std::array<uint8_t, 64> kZero{};
  uint64_t acc = 0;
  for (uint64_t h = from; h < to; ++h) acc += column_line_digest(h, kZero.data());
  return acc;
}

io_conveyor::IoError refusal(std::string text) { return io_conveyor::IoError::msg(std::move(text), io_conveyor::IoError::Kind::kInvalidData); }

std::string folded_text(uint64_t j, uint64_t written, uint64_t expected, uint64_t open) {
  return "build_column_store: field " + std::to_string(j) + " folded " + std::to_string(written) + " of " +
         std::to_string(expected) + " lines (" + std::to_string(open) + " left open)";
}

// Hands the pages [0, limit) of the image to `pass` in order, read in pieces.
io_conveyor::IoStatus read_image_pages(int fd, uint64_t limit, io::PageBuf& buf, ColumnPass& pass) {
  // A write error in the pass ends the loop but is not returned here; the caller must look at
  // pass.error() as well.
  for (uint64_t pos = 0; pos < limit && !pass.error(); pos += kPiece) {
    const uint64_t len = std::min(kPiece, limit - pos);
    if (auto r = image::pread_exact(fd, buf.addr(), len, pos); !r.ok()) return r.error();
    for (uint64_t a = 0; a < len; a += kPage) pass.visit(pos + a, buf.addr() + a);
  }
  return {};
}

}  // namespace

// `density` must not be 0. For a region of 16384 containers, 1 MiB, and density 4, a watermark of
// 262143 is too sparse and 262144 is not.
bool column_too_sparse(uint64_t slots, uint64_t watermark, uint64_t density) {
  const uint64_t bytes = 64 * column_region_containers(slots);
  return bytes / density > watermark;
}

io_conveyor::IoResult<ColumnBuildAnswer> build_column_store(const std::string& image_path, const std::string& store_path,
                                               std::span<const store::ColumnEntry> columns, uint64_t density) {
  auto src = image::open_direct_or_buffered(image_path, O_RDONLY);
  if (!src.ok()) return src.error();
  const int in = src.value().get();
  auto size = image::file_size(in);
  if (!size.ok()) return size.error();
  // The reads below go page by page up to the file's end, and the head needs at least one page.
  if (size.value() == 0 || size.value() % kPage != 0) {
    return refusal("build_column_store: arith image " + image_path + " is not page-padded (" +
                   std::to_string(size.value()) + " B)");
  }
  io::PageBuf buf = io::page_buf_alloc(kPiece);
  if (auto r = image::pread_exact(in, buf.addr(), kPage, 0); !r.ok()) return r.error();
  const uint8_t* head = buf.addr();
  const uint64_t w56 = load_le64(head + 56);
  const uint64_t n = load_le64(head + 16);
  // The limit on n is checked before any region size or offset is worked out from it.
  if ((head[0] >> 4) != kFamilyArith || (head[0] & 1) == 0 || load_le64(head + 8) != image::kArithMagic ||
      (w56 != 0 && w56 != 64) || n > image::kDenseSlotLimit) {
    return refusal("build_column_store: arith image missing or incomplete");
  }
  const uint64_t watermark = load_le64(head + 24);
  const uint64_t shard_index = load_le64(head + 40);
  const uint64_t region = column_region_containers(n);
  if (density != 0 && column_too_sparse(n, watermark, density)) {
    // Readers find no store, so no column is ready and the live path answers.
    if (::unlink(store_path.c_str()) != 0 && errno != ENOENT) return io_conveyor::IoError::os(errno);
    return ColumnBuildAnswer{0, 0, watermark, true};
  }

  // A new file, never the old one truncated: readers may hold the old one
  // mapped.
  if (::unlink(store_path.c_str()) != 0 && errno != ENOENT) return io_conveyor::IoError::os(errno);
  const int out_raw = ::open(store_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_raw < 0) return io_conveyor::IoError::os(errno);
  image::UniqueFd out(out_raw);

  // Covers the head and n slots in whole pages: n = 100 gives 6464 bytes, so 8192. An image
  // shorter than that is read to its end, and the slots it lacks show up as open or missing lines,
  // which are refused.
  const uint64_t limit = std::min((64 + 64 * n + kPage - 1) / kPage * kPage, size.value()) / kPage * kPage;
  // Blocks of another store's log would sum alike: the digest carries the
  // store's identity.
  const uint64_t identity_seed = image::identity_seed(image::store_identity(image::log_path_of(image_path, ".arith")));
  std::optional<io_conveyor::IoError> bad_key;
  for (uint64_t j = 0; j < columns.size(); ++j) {
    const store::ColumnEntry& column = columns[j];
    ColumnHeader h{.flags = kColumnWriting, .key = column.key, .kind = column.kind, .slot_count = n,
                   .watermark = watermark, .shard_index = shard_index, .digest = {}};
    const uint64_t at = 64 * region * j;
    auto bytes = encode_column_header(h);
    // Written before any line, so that a failure from here on leaves the region marked as being
    // written.
    if (auto r = image::pwrite_all(out.get(), bytes.data(), 64, at); !r.ok()) return r.error();
    if (column.key > kColumnKeyMax) {
      // No whole u64 of a slot lies there: the region stays incomplete and
      // no reader ever takes it.
      if (!bad_key) {
        bad_key = refusal("build_column_store: column key " + std::to_string(column.key) +
                          " leaves no whole u64 in a 64-byte slot (0..56)");
      }
      continue;
    }
    ColumnPass pass(out.get(), n, region * j + 1, column);
    if (auto r = read_image_pages(in, limit, buf, pass); !r.ok()) return r.error();
    pass.flush();
    if (pass.error()) return *pass.error();
    // Checked before the count of written lines, to tell a line with missing slots from one that
    // was never begun.
    if (pass.lines_open() != 0) return refusal(folded_text(j, pass.lines_written(), pass.lines_expected(), pass.lines_open()));
    if (pass.lines_written() != pass.lines_expected()) {
      return refusal(folded_text(j, pass.lines_written(), pass.lines_expected(), 0));
    }
    h.flags = pass.collision() ? kColumnCompleteSentinel : kColumnComplete;
    // The region has region - 1 containers behind its header. Those past the last line are never
    // written and read as zeros in the new file, so their share is computed and not read back.
    h.digest = pass.lines_digest() + zero_lines_digest(pass.lines_written(), region - 1) + identity_seed;
    bytes = encode_column_header(h);
    // Comes after the flush and the line checks: a complete header stands only over lines that
    // were all handed to the file.
    if (auto r = image::pwrite_all(out.get(), bytes.data(), 64, at); !r.ok()) return r.error();
  }
  const uint64_t total = 64 * region * columns.size();
  // Extends the file over the zero padding of the last region, which no write has reached.
  if (auto r = image::set_length(out.get(), total); !r.ok()) return r.error();
  // Reported only now, so that the other columns are built even when one key is out of range.
  if (bad_key) return *bad_key;
  return ColumnBuildAnswer{total / kPage, columns.size(), watermark};
}

void column_store_checkpoint_step(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  const std::vector<store::ColumnEntry> columns = store.columns.table.entries();
  if (columns.empty()) return;
  // The old store's mapping goes as soon as its readers are done.
  store.columns.maps.forget();
  auto built = build_column_store(engine.path + ".arith", column_store_path(engine.path), columns, kColumnDensity);
  // Failed and sparse builds count too. The generation below likewise moves whatever the outcome,
  // because a build may have unlinked the old store before it failed.
  store.columns.builds.fetch_add(1, std::memory_order_acq_rel);
  // Every column left unbuilt for its sparse ids is one the live path serves.
  if (built.ok() && built.value().sparse) {
    store.columns.miss_count.fetch_add(columns.size(), std::memory_order_acq_rel);
  }
  // Pages of the old store read before this point are never admitted, and
  // those already resident go.
  engine.checkpoint_generation.fetch_add(1, std::memory_order_acq_rel);
  if (belt::Belt* belt = belt::belt_if_built()) belt->drop_file_kind(engine.belt_file_key, belt::kKindColumn);
}

}  // namespace orvane_engine::column
