// fold_chunk on arbitrary bytes, against this harness's own reading of the
// chunk layout:
//   ns, table (u32 length + bytes), first ordinal (i64), columns (u32 count,
//   name and type each), key column indexes (u32 count, u32 each), foreign
//   keys (u32 count; i64 column index, name, table, column), rows (u32 count;
//   per row and column a flag byte, and the value when the flag is not 0).
// A chunk that is cut short or has a null key is refused with the same text
// the reference gives; one that reads whole folds (or is refused for the work
// it would take, with a text of its own) into outputs whose counts and ids
// follow from the rows: one row id per row, equal keys giving equal ids, one
// value id per present cell, equal values of a column giving equal ids, one
// edge per present cell and per foreign key whose cell is present, distinct
// node ids covering every row and value. Folding twice gives the same bytes.
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foldra/src/fold.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

struct Reader {
  const uint8_t* p;
  size_t size, pos = 0;
  std::string error;

  bool take(size_t n, const char* eof) {
    if (size - pos < n) {
      error = eof;
      return false;
    }
    pos += n;
    return true;
  }
  bool u8(uint8_t& v) {
    if (!take(1, "eof:u8")) return false;
    v = p[pos - 1];
    return true;
  }
  bool u32(uint32_t& v) {
    if (!take(4, "eof:u32")) return false;
    v = fuzz::le32(p + pos - 4);
    return true;
  }
  bool i64(int64_t& v) {
    if (!take(8, "eof:i64")) return false;
    v = static_cast<int64_t>(uint64_t{fuzz::le32(p + pos - 8)} | uint64_t{fuzz::le32(p + pos - 4)} << 32);
    return true;
  }
  bool bytes(std::string_view& v) {
    uint32_t n;
    if (!u32(n) || !take(n, "eof:bytes")) return false;
    v = {reinterpret_cast<const char*>(p + pos - n), n};
    return true;
  }
};

struct Chunk {
  std::string refusal;  // empty: the chunk folds
  uint32_t columns = 0;
  std::vector<uint32_t> keys;
  std::vector<int64_t> fk_columns;
  std::vector<std::vector<std::optional<std::string_view>>> rows;
};

const std::string kTooManyRows = "rows: too many rows for a chunk without columns (at most 65536)";
const std::string kNullKey = "null/absent primary-key value";

Chunk read_chunk(const uint8_t* data, size_t size) {
  Chunk c;
  Reader r{data, size, 0, {}};
  std::string_view s;
  int64_t ordinal;
  uint32_t n;
  const auto cut = [&] {
    c.refusal = r.error;
    return c;
  };
  if (!r.bytes(s) || !r.bytes(s) || !r.i64(ordinal) || !r.u32(c.columns)) return cut();
  for (uint32_t i = 0; i < c.columns; ++i) {
    if (!r.bytes(s) || !r.bytes(s)) return cut();
  }
  if (!r.u32(n)) return cut();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k;
    if (!r.u32(k)) return cut();
    c.keys.push_back(k);
  }
  if (!r.u32(n)) return cut();
  for (uint32_t i = 0; i < n; ++i) {
    int64_t index;
    if (!r.i64(index) || !r.bytes(s) || !r.bytes(s) || !r.bytes(s)) return cut();
    c.fk_columns.push_back(index);
  }
  uint32_t row_count;
  if (!r.u32(row_count)) return cut();
  if (c.columns == 0 && c.keys.empty() && row_count > 65536) {
    c.refusal = kTooManyRows;
    return c;
  }
  bool null_key = false;
  for (uint32_t i = 0; i < row_count; ++i) {
    std::vector<std::optional<std::string_view>> cells;
    for (uint32_t j = 0; j < c.columns; ++j) {
      uint8_t flag;
      if (!r.u8(flag)) return cut();
      if (flag == 0) {
        cells.emplace_back();
      } else {
        if (!r.bytes(s)) return cut();
        cells.emplace_back(s);
      }
    }
    for (uint32_t k : c.keys) null_key = null_key || k >= cells.size() || !cells[k];
    // Without columns nothing is left to read once a key is missing.
    if (null_key && c.columns == 0) break;
    c.rows.push_back(std::move(cells));
  }
  if (null_key) c.refusal = kNullKey;
  return c;
}

uint64_t u64_at(const std::vector<uint8_t>& v, size_t at) {
  uint64_t x;
  std::memcpy(&x, v.data() + at, 8);
  return x;
}

std::vector<uint64_t> ids_of(const std::vector<uint8_t>& list) {
  std::vector<uint64_t> out;
  for (size_t at = 0; at + 8 <= list.size(); at += 8) out.push_back(u64_at(list, at));
  return out;
}

bool known_refusal(const std::string& text) {
  return text == "eof:u8" || text == "eof:u32" || text == "eof:i64" || text == "eof:bytes" || text == kNullKey ||
         text == kTooManyRows;
}

void check_folded(const Chunk& c, const foldra::FoldOutput& out) {
  for (const auto* list : {&out.distinct_values, &out.cell_values, &out.rows}) {
    FUZZ_CHECK(list->size() % 8 == 0, "an id list of a broken length");
  }
  FUZZ_CHECK(out.nodes.size() % 64 == 0 && out.edges.size() % 64 == 0, "records of a broken length");
  const std::vector<uint64_t> rows = ids_of(out.rows), cells = ids_of(out.cell_values),
                              distinct = ids_of(out.distinct_values);
  FUZZ_CHECK(rows.size() == c.rows.size(), "row ids: " + std::to_string(rows.size()) + " for " +
                                               std::to_string(c.rows.size()) + " rows");

  // Row ids: keyed rows by their key values joined with 0x1F (the framing
  // that defines the id), others all apart.
  std::map<std::string, uint64_t> by_key;
  std::set<uint64_t> row_set;
  size_t present = 0, fk_edges = 0, extra_chunks = 0;
  std::vector<std::map<std::string_view, uint64_t>> by_value(c.columns);
  std::map<uint64_t, std::string_view> value_of;  // across columns: global values share ids
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const auto& row = c.rows[i];
    FUZZ_CHECK(rows[i] != 0, "a row id 0");
    if (c.keys.empty()) {
      FUZZ_CHECK(row_set.insert(rows[i]).second, "two keyless rows share an id");
    } else {
      std::string key;
      for (size_t k = 0; k < c.keys.size(); ++k) key += (k ? "\x1f" : "") + std::string(*row[c.keys[k]]);
      const auto [at, fresh] = by_key.emplace(key, rows[i]);
      FUZZ_CHECK(at->second == rows[i], "one key, two row ids");
      if (fresh) FUZZ_CHECK(row_set.insert(rows[i]).second, "two keys, one row id");
    }
    for (uint32_t j = 0; j < c.columns; ++j) {
      if (!row[j]) continue;
      FUZZ_CHECK(present < cells.size(), "fewer value ids than present cells");
      const uint64_t id = cells[present++];
      FUZZ_CHECK(id != 0, "a value id 0");
      const auto [at, fresh] = by_value[j].emplace(*row[j], id);
      FUZZ_CHECK(at->second == id, "one value of a column, two ids");
      if (fresh && row[j]->size() > 20) extra_chunks += (row[j]->size() + 19) / 20 - 1;
      const auto [seen, first] = value_of.emplace(id, *row[j]);
      FUZZ_CHECK(first || seen->second == *row[j], "two values, one id");
    }
    for (int64_t f : c.fk_columns) fk_edges += f >= 0 && f < int64_t{c.columns} && row[static_cast<size_t>(f)];
  }
  FUZZ_CHECK(present == cells.size(), "value ids: " + std::to_string(cells.size()) + " for " +
                                          std::to_string(present) + " present cells");
  FUZZ_CHECK(out.edges.size() / 64 == present + fk_edges, "edges: " + std::to_string(out.edges.size() / 64) +
                                                             " for " + std::to_string(present + fk_edges));

  const std::set<uint64_t> cell_set(cells.begin(), cells.end()), distinct_set(distinct.begin(), distinct.end());
  FUZZ_CHECK(distinct_set.size() == distinct.size(), "a distinct value listed twice");
  FUZZ_CHECK(distinct_set == cell_set, "the distinct values are not those of the cells");

  std::set<uint64_t> nodes;
  for (size_t at = 0; at < out.nodes.size(); at += 64) {
    FUZZ_CHECK(out.nodes[at] == 0x10, "a node record of another kind");
    FUZZ_CHECK(nodes.insert(u64_at(out.nodes, at + 8)).second, "a node given twice");
  }
  for (uint64_t id : row_set) FUZZ_CHECK(nodes.count(id) != 0, "a row without its node");
  for (uint64_t id : cell_set) FUZZ_CHECK(nodes.count(id) != 0, "a value without its node");
  FUZZ_CHECK(nodes.size() <= row_set.size() + cell_set.size() + extra_chunks, "more nodes than rows and values make");
  for (size_t at = 0; at < out.edges.size(); at += 64) {
    FUZZ_CHECK(out.edges[at] == 0x20, "an edge record of another kind");
    FUZZ_CHECK(row_set.count(u64_at(out.edges, at + 16)) != 0, "an edge from no row");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Chunk ref = read_chunk(data, size);
  const foldra::FoldResult r = foldra::fold_chunk({data, size});
  if (!r.ok) {
    FUZZ_CHECK(!r.error.empty(), "an empty refusal");
    if (known_refusal(r.error)) {
      FUZZ_CHECK(r.error == ref.refusal, "refused \"" + r.error + "\" where the reference says \"" + ref.refusal + "\"");
    } else {
      // The bounds on the key hashing and the answer are judged only once
      // the chunk has read whole, so the reference must have folded it.
      FUZZ_CHECK(r.error == foldra::kTooMuchKeyHashing || r.error == foldra::kAnswerTooLarge,
                 "an unknown refusal: " + r.error);
      FUZZ_CHECK(ref.refusal.empty(), "refused for a bound a chunk the reference refuses with \"" + ref.refusal + "\"");
    }
    return 0;
  }
  FUZZ_CHECK(ref.refusal.empty(), "folded a chunk the reference refuses with \"" + ref.refusal + "\"");
  check_folded(ref, r.out);
  const foldra::FoldResult again = foldra::fold_chunk({data, size});
  FUZZ_CHECK(again.ok && again.out.nodes == r.out.nodes && again.out.edges == r.out.edges &&
                 again.out.distinct_values == r.out.distinct_values && again.out.cell_values == r.out.cell_values &&
                 again.out.rows == r.out.rows,
             "a second fold answers differently");
  return 0;
}
