#include "foldra/src/fold.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace foldra {

uint64_t fold_id_finish(Sha256& h) noexcept {
  const Sha256::Digest d = h.final();
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | d[i];
  return id == 0 ? 1 : id;
}

uint64_t fold_id(std::string_view tag, std::initializer_list<std::string_view> parts) noexcept {
  Sha256 h;
  feed_part(h, tag);
  for (std::string_view p : parts) feed_part(h, p);
  return fold_id_finish(h);
}

namespace {

void put_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }  // x86-64: little-endian
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void feed_u64_part(Sha256& h, uint64_t v) noexcept {
  uint8_t b[8];
  put_u64(b, v);
  h.update_u32le(8);
  h.update(b, 8);
}

}  // namespace

uint64_t value_chunk_id(uint64_t value_id, uint64_t k) noexcept {
  Sha256 h;
  feed_part(h, "VC");
  feed_u64_part(h, value_id);
  feed_u64_part(h, k);
  return fold_id_finish(h);
}

// ---------------------------------------------------------------------------
// Value shapes

namespace {

// The shape tests ignore one trailing line feed; the id never does.
std::string_view shape_text(std::string_view v) {
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v;
}

bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool contains_ascii_ci(std::string_view hay, std::string_view lower_needle) {
  if (hay.size() < lower_needle.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < lower_needle.size() && ascii_lower(hay[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

}  // namespace

bool is_email_shaped(std::string_view value) noexcept {
  const std::string_view v = shape_text(value);
  const size_t len = v.size();
  size_t at = 0;
  while (at < len && v[at] != '@' && !is_space(v[at])) ++at;
  if (at == len || v[at] != '@' || at < 1) return false;
  if (len - at - 1 < 3) return false;
  bool dot = false;
  for (size_t p = at + 1; p < len; ++p) {
    const char c = v[p];
    if (c == '@' || is_space(c)) return false;
    if (c == '.' && p >= at + 2 && p + 2 <= len) dot = true;
  }
  return dot;
}

bool is_uuid_shaped(std::string_view value) noexcept {
  const std::string_view v = shape_text(value);
  if (v.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_slot ? v[i] != '-' : !is_hex(v[i])) return false;
  }
  return true;
}

bool is_global_column(std::string_view column_name, std::string_view column_type) noexcept {
  return column_type == "uuid" || contains_ascii_ci(column_name, "email");
}

// ---------------------------------------------------------------------------
// Chunk decoding

namespace {

// A read position over the chunk. Each reader advances past its field or, when
// the field would end beyond the chunk, records its refusal text and fails.
struct ChunkCursor {
  const uint8_t* bytes;
  size_t size;
  size_t pos = 0;
  std::string_view error;

  size_t remaining() const { return size - pos; }
  bool fail(std::string_view text) {
    error = text;
    return false;
  }
};

bool chunk_read_u8(ChunkCursor& c, uint8_t& v) {
  if (c.remaining() < 1) return c.fail(kEofU8);
  v = c.bytes[c.pos++];
  return true;
}

bool chunk_read_u32(ChunkCursor& c, uint32_t& v) {
  if (c.remaining() < 4) return c.fail(kEofU32);
  std::memcpy(&v, c.bytes + c.pos, 4);
  c.pos += 4;
  return true;
}

bool chunk_read_i64(ChunkCursor& c, int64_t& v) {
  if (c.remaining() < 8) return c.fail(kEofI64);
  std::memcpy(&v, c.bytes + c.pos, 8);
  c.pos += 8;
  return true;
}

// The body stays in the chunk: the chunk outlives the fold, so a view of it is
// as good as an owned copy and costs nothing.
bool chunk_read_bytes(ChunkCursor& c, std::string_view& v) {
  uint32_t len;
  if (!chunk_read_u32(c, len)) return false;
  if (c.remaining() < len) return c.fail(kEofBytes);
  v = std::string_view(reinterpret_cast<const char*>(c.bytes + c.pos), len);
  c.pos += len;
  return true;
}

// Smallest encodings, used to bound what a count may reserve.
constexpr size_t kMinColumnBytes = 8;
constexpr size_t kMinKeyBytes = 4;
constexpr size_t kMinForeignKeyBytes = 20;
constexpr size_t kMinPresentCellBytes = 5;
constexpr size_t kValueChunkBytes = 20;
// Ids the hash sets are sized for at the start; they grow past it.
constexpr size_t kInitialSetIds = 1 << 16;
// Address space one output buffer reserves ahead; past it the buffer grows.
constexpr size_t kMaxReserveBytes = size_t{64} << 20;

// The counts and sizes below are compared with limits, never trusted to fit:
// past 2^64 they stay at 2^64 - 1.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Upper bounds on what the rows of a chunk can produce, from the bytes left
// for them: every row takes one flag byte per column, every present cell at
// least 5 bytes, and each in-range foreign-key item an edge per row at most.
struct OutputBounds {
  size_t rows, cells, nodes, edges;

  OutputBounds(size_t row_count, size_t column_count, size_t fk_in_range, size_t row_bytes) {
    rows = std::min(row_count, column_count == 0 ? size_t{kMaxRowsWithoutColumns}
                                                 : row_bytes / column_count);
    cells = column_count == 0 ? 0 : std::min(rows * column_count, row_bytes / kMinPresentCellBytes);
    nodes = rows + cells + row_bytes / kValueChunkBytes;
    edges = sat_add(cells, sat_mul(rows, fk_in_range));
  }
};

// Size of an answer: nodes and edges are 64-byte records, DistinctValues and
// CellValues hold at most one id per present cell, Rows one per row.
uint64_t answer_bytes(uint64_t rows, uint64_t cells, uint64_t nodes, uint64_t edges) {
  return sat_add(sat_mul(64, sat_add(nodes, edges)), sat_mul(8, sat_add(sat_mul(2, cells), rows)));
}

// How often the rows' key and foreign-key hashing reads one column's cells.
struct ColumnUse {
  uint64_t keys = 0;          // times the column is a key index
  uint64_t foreign_keys = 0;  // foreign-key items naming it
};

// What folding the rows costs (see kTooMuchKeyHashing and kAnswerTooLarge).
struct RowCost {
  uint64_t key_work = 0;
  uint64_t answer_bytes = 0;
};

// The cost's bound from the counts alone: every cell byte is hashed once per
// use of its column, and every row visits each key index and in-range
// foreign-key item once.
RowCost row_cost_bound(const OutputBounds& b, size_t key_count, size_t fk_in_range,
                       const std::vector<ColumnUse>& uses, size_t row_bytes) {
  uint64_t most_uses = 0;
  for (const ColumnUse& u : uses) most_uses = std::max(most_uses, sat_add(u.keys, u.foreign_keys));
  return RowCost{sat_add(sat_mul(b.rows, sat_add(key_count, fk_in_range)), sat_mul(most_uses, row_bytes)),
                 answer_bytes(b.rows, b.cells, b.nodes, b.edges)};
}

struct RowScan {
  RowCost cost;
  bool null_key = false;
};

// The exact cost, from the rows' flags and lengths, read as the fold will read
// them (value nodes counted before de-duplication); with it, whether a row's
// key is null or absent. False with the cursor's refusal when a row runs past
// the chunk. Hashes nothing, and takes time in the cells alone.
bool scan_rows(ChunkCursor& c, uint32_t row_count, size_t key_count, size_t fk_in_range,
               bool key_past_columns, const std::vector<ColumnUse>& uses, RowScan& scan) {
  uint64_t key_bytes = 0, present = 0, value_nodes = 0, fk_edges = 0;
  bool null_key = key_past_columns;
  for (uint32_t r = 0; r < row_count && !uses.empty(); ++r) {
    for (const ColumnUse& use : uses) {
      uint8_t flag;
      std::string_view value;
      if (!chunk_read_u8(c, flag)) return false;
      if (flag == 0) {
        null_key |= use.keys != 0;
        continue;
      }
      if (!chunk_read_bytes(c, value)) return false;
      key_bytes = sat_add(key_bytes, sat_mul(sat_add(use.keys, use.foreign_keys), value.size()));
      fk_edges = sat_add(fk_edges, use.foreign_keys);
      ++present;
      value_nodes += std::max<uint64_t>(1, (value.size() + kValueChunkBytes - 1) / kValueChunkBytes);
    }
  }
  scan.null_key = null_key;
  scan.cost.key_work = sat_add(sat_mul(row_count, sat_add(key_count, fk_in_range)), key_bytes);
  scan.cost.answer_bytes = answer_bytes(row_count, present, sat_add(row_count, value_nodes), sat_add(present, fk_edges));
  return true;
}

uint64_t chunk_limit(size_t chunk_bytes, uint64_t per_byte, uint64_t floor) {
  return std::max(floor, sat_mul(chunk_bytes, per_byte));
}

size_t reserve_bytes(size_t records, size_t record_size) {
  return std::min(records, kMaxReserveBytes / record_size) * record_size;
}

struct Column {
  std::string_view name, type;
};

struct ForeignKey {
  int64_t index;
  std::string_view name, table, column;
};

struct Cell {
  std::string_view value;
  bool present;
};

// Open-addressing set of ids. Ids are never 0, so 0 marks a free slot.
class IdSet {
 public:
  explicit IdSet(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    resize(cap);
  }

  // Starts loading the slot an insert of id will look at first.
  void prefetch(uint64_t id) const { __builtin_prefetch(slots_.data() + slot_of(id)); }

  // True when the id was not in the set before.
  bool insert(uint64_t id) {
    size_t i = slot_of(id);
    for (;;) {
      const uint64_t s = slots_[i];
      if (s == id) return false;
      if (s == 0) break;
      i = (i + 1) & mask_;
    }
    slots_[i] = id;
    if (++count_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  size_t slot_of(uint64_t id) const {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void resize(size_t cap) {
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    resize(old.size() * 2);
    for (uint64_t id : old) {
      if (id == 0) continue;
      size_t i = slot_of(id);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = id;
    }
  }

  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  int shift_ = 0;
  size_t count_ = 0;
};

// Appends to an output buffer. The buffer's capacity is reserved ahead; its
// size runs ahead of what is written in steps, so appends are plain stores,
// the bytes handed out are zero (a record's unused fields need no writes), and
// reserved memory that is never written is never touched.
class Sink {
 public:
  Sink(std::vector<uint8_t>& buf, size_t reserve) : buf_(buf) { buf_.reserve(reserve); }

  uint8_t* append(size_t n) {
    if (buf_.size() - used_ < n) extend(n);
    uint8_t* p = buf_.data() + used_;
    used_ += n;
    return p;
  }
  void append_u64(uint64_t v) { put_u64(append(8), v); }
  void finish() { buf_.resize(used_); }

 private:
  // Within the capacity this only zero-fills the next step; past it the
  // vector's own geometric growth takes over.
  void extend(size_t n) {
    constexpr size_t kStep = 64 * 1024;
    size_t target = buf_.size() + kStep;
    if (target > buf_.capacity() && used_ + n <= buf_.capacity()) target = buf_.capacity();
    buf_.resize(std::max(used_ + n, target));
  }

  std::vector<uint8_t>& buf_;
  size_t used_ = 0;
};

// Up to 20 bytes of text, for the node records.
struct Text20 {
  uint8_t bytes[20] = {};
  size_t len = 0;

  void append(std::string_view s) {
    const size_t take = std::min(s.size(), sizeof bytes - len);
    if (take != 0) std::memcpy(bytes + len, s.data(), take);
    len += take;
  }
};

// Everything of one chunk that does not depend on the row, and the growing
// outputs. Hashers are kept fed with the parts that every id of their kind
// starts with, so a cell's value id only hashes the value itself.
class RowFold {
 public:
  RowFold(std::string_view ns, std::string_view table, int64_t first_ordinal,
          const std::vector<Column>& columns, const std::vector<uint32_t>& keys,
          const std::vector<ForeignKey>& foreign_keys, const OutputBounds& bounds);

  // Folds one decoded row; false when its key is null or absent.
  bool fold_row(uint32_t r, const std::vector<Cell>& cells);

  FoldOutput take() {
    for (Sink* s : {&nodes_, &edges_, &distinct_values_, &cell_values_, &rows_}) s->finish();
    return std::move(out_);
  }

 private:
  struct ColumnIds {
    uint64_t id;
    bool global;
    Sha256 scoped;  // fed with "VD" and the column's scope
  };
  struct ForeignKeyIds {
    int64_t index;
    uint64_t id;
    Sha256 referenced_row;  // fed with "R", namespace, referenced table
  };

  void emit_node(uint64_t id, uint64_t code, uint64_t length, const uint8_t* text, size_t text_len,
                 uint64_t next);
  void emit_edge(uint64_t source, uint64_t destination, uint64_t relation);
  uint64_t value_id(const ColumnIds& col, std::string_view value) const;
  void fold_value(uint64_t row_id, uint64_t value_id, uint64_t column_id, std::string_view value);

  const std::vector<uint32_t>& keys_;
  const uint64_t first_ordinal_;
  std::vector<ColumnIds> columns_;
  std::vector<ForeignKeyIds> foreign_keys_;
  Sha256 keyed_row_;    // "R", namespace, table
  Sha256 ordinal_row_;  // "R", namespace, table, "#ord"
  Sha256 global_value_;  // "VG"
  Text20 display_head_;  // table followed by "#"
  IdSet node_set_;
  IdSet value_set_;
  std::vector<uint64_t> value_ids_;  // of the current row's cells
  FoldOutput out_;
  Sink nodes_, edges_, distinct_values_, cell_values_, rows_;
};

RowFold::RowFold(std::string_view ns, std::string_view table, int64_t first_ordinal,
                 const std::vector<Column>& columns, const std::vector<uint32_t>& keys,
                 const std::vector<ForeignKey>& foreign_keys, const OutputBounds& bounds)
    : keys_(keys),
      first_ordinal_(static_cast<uint64_t>(first_ordinal)),
      node_set_(std::min(bounds.nodes, kInitialSetIds)),
      value_set_(std::min(bounds.cells, kInitialSetIds)),
      nodes_(out_.nodes, reserve_bytes(bounds.nodes, 64)),
      edges_(out_.edges, reserve_bytes(bounds.edges, 64)),
      distinct_values_(out_.distinct_values, reserve_bytes(bounds.cells, 8)),
      cell_values_(out_.cell_values, reserve_bytes(bounds.cells, 8)),
      rows_(out_.rows, reserve_bytes(bounds.rows, 8)) {
  // Scope of a foreign-key column: its last item's namespace.table.column.
  std::unordered_map<std::string_view, const ForeignKey*> scope_of;
  scope_of.reserve(foreign_keys.size());
  for (const ForeignKey& fk : foreign_keys) scope_of[fk.name] = &fk;

  columns_.reserve(columns.size());
  for (const Column& c : columns) {
    ColumnIds ids{fold_id("C", {ns, table, c.name}), is_global_column(c.name, c.type), Sha256()};
    feed_part(ids.scoped, "VD");
    // The scope is fed in pieces rather than built, so no column holds a copy
    // of the namespace and table.
    const auto fk = scope_of.find(c.name);
    const std::string_view mid = fk != scope_of.end() ? fk->second->table : table;
    const std::string_view last = fk != scope_of.end() ? fk->second->column : c.name;
    ids.scoped.update_u32le(static_cast<uint32_t>(ns.size() + 1 + mid.size() + 1 + last.size()));
    ids.scoped.update(ns);
    ids.scoped.update(".", 1);
    ids.scoped.update(mid);
    ids.scoped.update(".", 1);
    ids.scoped.update(last);
    columns_.push_back(ids);
  }

  // Items whose index lies outside the row never make an edge; dropping them
  // here keeps each row's walk to the items that can.
  for (const ForeignKey& fk : foreign_keys) {
    if (fk.index < 0 || static_cast<uint64_t>(fk.index) >= columns.size()) continue;
    ForeignKeyIds ids{fk.index, fold_id("FK", {ns, table, fk.name}), Sha256()};
    feed_part(ids.referenced_row, "R");
    feed_part(ids.referenced_row, ns);
    feed_part(ids.referenced_row, fk.table);
    foreign_keys_.push_back(ids);
  }

  feed_part(keyed_row_, "R");
  feed_part(keyed_row_, ns);
  feed_part(keyed_row_, table);
  ordinal_row_ = keyed_row_;
  feed_part(ordinal_row_, "#ord");
  feed_part(global_value_, "VG");
  display_head_.append(table);
  display_head_.append("#");
}

void RowFold::emit_node(uint64_t id, uint64_t code, uint64_t length, const uint8_t* text,
                        size_t text_len, uint64_t next) {
  uint8_t* p = nodes_.append(64);
  p[0] = 0x10;
  put_u32(p + 2, 1);
  put_u16(p + 6, 1);
  put_u64(p + 8, id);
  put_u64(p + 16, code);
  put_u64(p + 24, length);
  if (text_len != 0) std::memcpy(p + 32, text, std::min<size_t>(text_len, 20));
  put_u64(p + 52, next);
}

void RowFold::emit_edge(uint64_t source, uint64_t destination, uint64_t relation) {
  uint8_t* p = edges_.append(64);
  p[0] = 0x20;
  put_u32(p + 2, 1);
  put_u16(p + 6, 1);
  put_u64(p + 8, edge_id(source, destination, relation));
  put_u64(p + 16, source);
  put_u64(p + 24, destination);
  put_u64(p + 32, relation);
}

bool RowFold::fold_row(uint32_t r, const std::vector<Cell>& cells) {
  uint64_t row_id;
  Text20 display = display_head_;
  if (!keys_.empty()) {
    uint64_t key_len = keys_.size() - 1;  // the 0x1F separators
    for (uint32_t k : keys_) {
      if (k >= cells.size() || !cells[k].present) return false;
      key_len += cells[k].value.size();
    }
    Sha256 h = keyed_row_;
    h.update_u32le(static_cast<uint32_t>(key_len));
    for (size_t i = 0; i < keys_.size(); ++i) {
      const std::string_view v = cells[keys_[i]].value;
      if (i != 0) {
        h.update("\x1f", 1);
        display.append(",");
      }
      h.update(v);
      display.append(v);
    }
    row_id = fold_id_finish(h);
  } else {
    Sha256 h = ordinal_row_;
    feed_u64_part(h, first_ordinal_ + r);  // wraps like the i64 it stands for
    uint64_t cells_len = 0;
    for (const Cell& c : cells) cells_len += c.present ? c.value.size() + 2 : 2;
    h.update_u32le(static_cast<uint32_t>(cells_len));
    for (const Cell& c : cells) {
      if (c.present) {
        h.update("\x01", 1);
        h.update(c.value);
        h.update("\x1f", 1);
      } else {
        h.update("\x00\x1f", 2);
      }
    }
    row_id = fold_id_finish(h);
  }

  if (node_set_.insert(row_id)) emit_node(row_id, 2, 0, display.bytes, display.len, 0);
  rows_.append_u64(row_id);

  // The row's value ids are hashed before any of them meets the sets, so the
  // sets' slots are on their way while the hashing runs; the sets still see
  // the values in column order.
  value_ids_.resize(cells.size());
  for (size_t j = 0; j < cells.size(); ++j) {
    if (!cells[j].present) continue;
    value_ids_[j] = value_id(columns_[j], cells[j].value);
    node_set_.prefetch(value_ids_[j]);
    value_set_.prefetch(value_ids_[j]);
  }
  for (size_t j = 0; j < cells.size(); ++j) {
    if (cells[j].present) fold_value(row_id, value_ids_[j], columns_[j].id, cells[j].value);
  }

  for (const ForeignKeyIds& fk : foreign_keys_) {
    const Cell& c = cells[static_cast<size_t>(fk.index)];
    if (!c.present) continue;
    Sha256 h = fk.referenced_row;
    feed_part(h, c.value);
    emit_edge(row_id, fold_id_finish(h), fk.id);
  }
  return true;
}

uint64_t RowFold::value_id(const ColumnIds& col, std::string_view value) const {
  const bool global = col.global || is_email_shaped(value) || is_uuid_shaped(value);
  Sha256 h = global ? global_value_ : col.scoped;
  feed_part(h, value);
  return fold_id_finish(h);
}

void RowFold::fold_value(uint64_t row_id, uint64_t value_id, uint64_t column_id,
                         std::string_view value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());

  constexpr size_t kChunk = kValueChunkBytes;
  if (value.size() <= kChunk) {
    if (node_set_.insert(value_id)) emit_node(value_id, 1, value.size(), bytes, value.size(), 0);
  } else {
    const size_t chunks = (value.size() + kChunk - 1) / kChunk;
    uint64_t id = value_id;
    for (size_t k = 0; k < chunks; ++k) {
      const uint64_t next = k + 1 < chunks ? value_chunk_id(value_id, k + 1) : 0;
      if (node_set_.insert(id)) {
        const size_t own = std::min(kChunk, value.size() - k * kChunk);
        emit_node(id, 1, k == 0 ? value.size() : own, bytes + k * kChunk, own, next);
      }
      id = next;
    }
  }

  if (value_set_.insert(value_id)) distinct_values_.append_u64(value_id);
  emit_edge(row_id, value_id, column_id);
  cell_values_.append_u64(value_id);
}

FoldResult refuse(std::string_view text) { return FoldResult{false, std::string(text), {}}; }

}  // namespace

FoldResult fold_chunk(std::span<const uint8_t> chunk) {
  ChunkCursor c{chunk.data(), chunk.size(), 0, {}};

  std::string_view ns, table;
  int64_t first_ordinal;
  uint32_t column_count;
  if (!chunk_read_bytes(c, ns) || !chunk_read_bytes(c, table) ||
      !chunk_read_i64(c, first_ordinal) || !chunk_read_u32(c, column_count)) {
    return refuse(c.error);
  }

  std::vector<Column> columns;
  columns.reserve(std::min<size_t>(column_count, c.remaining() / kMinColumnBytes));
  for (uint32_t i = 0; i < column_count; ++i) {
    Column col;
    if (!chunk_read_bytes(c, col.name) || !chunk_read_bytes(c, col.type)) return refuse(c.error);
    columns.push_back(col);
  }

  uint32_t key_count;
  if (!chunk_read_u32(c, key_count)) return refuse(c.error);
  std::vector<uint32_t> keys;
  keys.reserve(std::min<size_t>(key_count, c.remaining() / kMinKeyBytes));
  for (uint32_t i = 0; i < key_count; ++i) {
    uint32_t k;
    if (!chunk_read_u32(c, k)) return refuse(c.error);
    keys.push_back(k);
  }

  uint32_t fk_count;
  if (!chunk_read_u32(c, fk_count)) return refuse(c.error);
  std::vector<ForeignKey> foreign_keys;
  foreign_keys.reserve(std::min<size_t>(fk_count, c.remaining() / kMinForeignKeyBytes));
  for (uint32_t i = 0; i < fk_count; ++i) {
    ForeignKey fk;
    if (!chunk_read_i64(c, fk.index) || !chunk_read_bytes(c, fk.name) ||
        !chunk_read_bytes(c, fk.table) || !chunk_read_bytes(c, fk.column)) {
      return refuse(c.error);
    }
    foreign_keys.push_back(fk);
  }

  uint32_t row_count;
  if (!chunk_read_u32(c, row_count)) return refuse(c.error);
  // With key columns but no columns the first row is refused for its key, so
  // only the keyless case needs the bound.
  if (column_count == 0 && key_count == 0 && row_count > kMaxRowsWithoutColumns) {
    return refuse(kTooManyRows);
  }
  if (row_count == 0) return FoldResult{true, {}, {}};

  // A columnless chunk past the row bound has key columns and stops at its
  // first row, so the bound holds for every chunk that gets further.
  const size_t fk_in_range = static_cast<size_t>(std::count_if(
      foreign_keys.begin(), foreign_keys.end(),
      [&](const ForeignKey& fk) { return fk.index >= 0 && fk.index < int64_t{column_count}; }));
  const OutputBounds bounds(row_count, column_count, fk_in_range, c.remaining());

  // The key work and the answer's size are checked before any hashing. The
  // bound from the counts clears almost every chunk; only one it does not
  // clear has its rows walked for the exact figures, and decodes whole
  // first, so the refusals of a malformed chunk stay what they were.
  std::vector<ColumnUse> uses(column_count);
  bool key_past_columns = false;
  for (uint32_t k : keys) {
    if (k < column_count) ++uses[k].keys;
    else key_past_columns = true;
  }
  for (const ForeignKey& fk : foreign_keys) {
    if (fk.index >= 0 && fk.index < int64_t{column_count}) ++uses[static_cast<size_t>(fk.index)].foreign_keys;
  }
  const uint64_t key_limit = chunk_limit(chunk.size(), kKeyWorkPerChunkByte, kKeyWorkFloor);
  const uint64_t answer_limit = chunk_limit(chunk.size(), kAnswerPerChunkByte, kAnswerFloor);
  const RowCost bound = row_cost_bound(bounds, keys.size(), fk_in_range, uses, c.remaining());
  if (bound.key_work > key_limit || bound.answer_bytes > answer_limit) {
    ChunkCursor walk = c;
    RowScan scan;
    if (!scan_rows(walk, row_count, keys.size(), fk_in_range, key_past_columns, uses, scan)) {
      return refuse(walk.error);
    }
    if (scan.null_key) return refuse(kNullKey);
    if (scan.cost.key_work > key_limit) return refuse(kTooMuchKeyHashing);
    if (scan.cost.answer_bytes > answer_limit) return refuse(kAnswerTooLarge);
  }

  RowFold fold(ns, table, first_ordinal, columns, keys, foreign_keys, bounds);

  // The whole chunk must decode before anything counts: a key refusal in an
  // early row still yields to a truncation further on.
  std::vector<Cell> cells(column_count);
  bool key_refused = false;
  for (uint32_t r = 0; r < row_count; ++r) {
    for (Cell& cell : cells) {
      uint8_t flag;
      if (!chunk_read_u8(c, flag)) return refuse(c.error);
      cell.present = flag != 0;
      if (cell.present && !chunk_read_bytes(c, cell.value)) return refuse(c.error);
    }
    if (key_refused) continue;
    if (!fold.fold_row(r, cells)) {
      key_refused = true;
      fold.take();  // release what the earlier rows built
      if (column_count == 0) break;  // nothing left that could fail to decode
    }
  }
  if (key_refused) return refuse(kNullKey);
  return FoldResult{true, {}, fold.take()};
}

}  // namespace foldra
