/*
 * Turns a directory of safetensors files into tensor lookups: it lists and sorts the paths, reads
 * each file's header through safetensors_header_read, and builds a store, name lists or export
 * geometry from the result. The functions that answer once per tensor name open the store first,
 * then list the directory a second time and match the two passes by name or by file index. That
 * index means the same file in both passes only while the directory's set of files stays the same.
 * Failures come back as texts, and a store held in a local variable closes its descriptors on
 * return.
 */
#include "orvane_engine/src/ingest/model/model_shards.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/src/os_error.hpp"
#include "base/src/utf8.hpp"
#include "orvane_engine/src/ingest/model/customs_read_at.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;

// "/m" and "/m/" both yield "/m/a.safetensors", so a trailing slash does not change the paths
// handed out.
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace

// The match is case-sensitive and looks at the last extension only: "a.safetensors" passes, while
// "a.safetensors.json", "a.SAFETENSORS" and the bare ".safetensors" do not.
bool is_safetensors_name(std::string_view name) noexcept {
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "safetensors";
}

Result<std::vector<std::string>> model_file_paths(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error{dir + ": " + base::os_error_text(errno)};
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (is_safetensors_name(name)) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting fixes both the file index and the winner among duplicate
  // tensor names for a given set of files.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& n : names) {
    const std::string p = join(dir, n);
    // Paths reach Erlang as text; a name that is not UTF-8 is refused rather
    // than answered altered.
    if (!base::utf8_valid(p)) return Error{"model directory " + base::utf8_lossy(dir) + ": the file name " +
                                           base::utf8_lossy(n) + " is not valid UTF-8"};
    paths.push_back(p);
  }
  return paths;
}

Result<ModelShards> ms_open_store(const std::string& dir) {
  Result<std::vector<std::string>> paths = model_file_paths(dir);
  if (!paths.ok()) return Error{paths.take_error()};
  ModelShards store;
  for (const std::string& p : paths.value()) {
    Result<SafetensorsHeader> h = safetensors_header_read(p);
    if (!h.ok()) return Error{h.take_error()};  // the store's destructor closes what it opened
    // Taken before the push_back below, so it is the place this file is about to get in
    // store.files.
    const uint64_t index = store.files.size();
    for (TensorEntry& t : h.value().tensors) {
      // The key is copied out first, because moving t into the ModelTensor takes its name along.
      std::string name = t.name;
      // A later duplicate replaces the earlier entry together with its file index; a plain insert
      // would keep the first.
      store.tensors.insert_or_assign(std::move(name), ModelTensor{index, std::move(t)});
    }
    store.files.push_back(ModelFile{std::move(h.value().fd), h.value().data_start, p});
  }
  if (store.files.empty()) return Error{"no *.safetensors in " + dir};
  return store;
}

// Works from the headers without the store, whose table keeps one entry per name and so would lose
// the duplicates.
Result<std::vector<std::pair<std::string, std::string>>> model_tensor_files(const std::string& dir) {
  Result<std::vector<std::string>> paths = model_file_paths(dir);
  if (!paths.ok()) return Error{paths.take_error()};
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& p : paths.value()) {
    Result<SafetensorsHeader> h = safetensors_header_read(p);
    if (!h.ok()) return Error{h.take_error()};
    for (const TensorEntry& t : h.value().tensors) out.emplace_back(t.name, p);
  }
  return out;
}

Result<std::vector<TensorEntry>> model_ingest_heads(const std::string& dir) {
  Result<ModelShards> store = ms_open_store(dir);
  if (!store.ok()) return Error{"model_ingest_no_safetensors: " + dir + ": " + store.error()};
  Result<std::vector<std::string>> paths = model_file_paths(dir);
  if (!paths.ok()) return Error{"model_ingest_headers: " + paths.error()};
  // The second pass only collects names; the entries come from the store, so a name held by two
  // files yields one head, the later file's.
  std::set<std::string> names;  // byte order
  for (const std::string& p : paths.value()) {
    Result<SafetensorsHeader> h = safetensors_header_read(p);
    if (!h.ok()) return Error{"model_ingest_headers: " + h.error()};
    for (const TensorEntry& t : h.value().tensors) names.insert(t.name);
  }
  std::vector<TensorEntry> heads;
  heads.reserve(names.size());
  for (const std::string& n : names) {
    const ModelTensor* t = store.value().find(n);
    if (t == nullptr) return Error{"model_ingest_headers: " + n + " appeared in " + dir + " between its two reads"};
    heads.push_back(t->entry);
  }
  return heads;
}

// Cuts a tensor along its last dimension: row_bytes is that dimension times the element size, and
// rows is the product of the dimensions before it. With 4-byte elements, [2, 3, 4] gives 6 rows of
// 16 bytes, which must match the 96 bytes between begin and end. A one-dimensional [5] is one row
// of 20 bytes, and an empty shape is one row of a single element.
Result<std::pair<uint64_t, uint64_t>> export_rows(const TensorEntry& t, uint64_t element_size) {
  // Cannot wrap for an entry from the header parser, which refuses end < begin.
  const uint64_t bytes = t.end - t.begin;
  const auto mismatch = [&] {
    return Error{"model_ingest_shape_mismatch: " + t.name + " dims " + shape_text(t.shape) + " x " +
                 std::to_string(element_size) + " B != " + std::to_string(bytes) + " B"};
  };
  // Products are checked: a shape whose size overflows u64 is no shape of
  // the bytes it names.
  uint64_t rows = 1;
  uint64_t row_bytes = element_size;
  if (!t.shape.empty()) {
    if (__builtin_mul_overflow(element_size, t.shape.back(), &row_bytes)) return mismatch();
    if (t.shape.size() >= 2) {
      for (size_t i = 0; i + 1 < t.shape.size(); ++i) {
        if (__builtin_mul_overflow(rows, t.shape[i], &rows)) return mismatch();
      }
      // A zero among the leading dimensions counts as one row, so the size is 0 only when the last
      // dimension is 0.
      if (rows == 0) rows = 1;
    }
  }
  uint64_t total = 0;
  if (__builtin_mul_overflow(rows, row_bytes, &total) || total != bytes) return mismatch();
  return std::pair{rows, row_bytes};
}

Result<std::vector<ExportGeom>> model_export_geom(const std::string& dir, const std::vector<std::string>& names) {
  Result<ModelShards> store = ms_open_store(dir);
  if (!store.ok()) return Error{"model_ingest_no_safetensors: " + dir + ": " + store.error()};
  Result<std::vector<std::string>> paths = model_file_paths(dir);
  if (!paths.ok()) return Error{"model_ingest_no_safetensors: " + dir + ": " + paths.error()};
  // Each file's data start, read again through the direct reader.
  std::vector<std::pair<std::string, uint64_t>> files;
  // This list lines up with store.files, since both follow the sorted path order; a ModelTensor's
  // file number therefore indexes either one.
  for (const std::string& p : paths.value()) {
    io_conveyor::AlignedBuf page;
    // The callback supplies a buffer of the size the reader asks for, and the 8 wanted bytes start
    // at the returned offset within it.
    Result<CustomsSpan> head = customs_read_at(p, 0, 8, [&page](uint64_t bytes) {
      page = io_conveyor::AlignedBuf(bytes);
      return page.data();
    });
    if (!head.ok()) return Error{head.take_error()};
    if (head.value().length != 8) return Error{"model_ingest_read: " + p + ": shorter than its 8-byte header length"};
    uint64_t n;
    std::memcpy(&n, page.data() + head.value().offset, 8);
    files.emplace_back(base::utf8_lossy(p), 8 + n);
  }
  std::vector<ExportGeom> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const ModelTensor* t = store.value().find(name);
    if (t == nullptr) return Error{"model_ingest_absent_tensor: " + name + " is in no header of " + dir};
    // Keeps the index in range when the second listing found fewer files than the store opened.
    if (t->file >= files.size()) return Error{"model_ingest_absent_tensor: " + name + " has no shard file"};
    // Empty for a dtype name whose code is 0, so g.code below is from 1 to 15.
    const std::optional<uint64_t> esize = dtype_element_size(t->entry.dtype);
    if (!esize) {
      return Error{"model_ingest_unsupported_dtype: " + name + " is " + t->entry.dtype +
                   " (refused by name, never converted)"};
    }
    Result<std::pair<uint64_t, uint64_t>> rows = export_rows(t->entry, *esize);
    if (!rows.ok()) return Error{rows.take_error()};
    ExportGeom g;
    g.name = name;
    g.code = dtype_code_of(t->entry.dtype);
    g.dims = t->entry.shape;
    g.rows = rows.value().first;
    g.row_bytes = rows.value().second;
    g.bytes = t->entry.end - t->entry.begin;
    g.path = files[t->file].first;
    // The geometry names bytes of the file: an offset that wraps past 2^64,
    // or a tensor that runs past the file's end, would send a reader to
    // other bytes (the header's, say) or to none.
    uint64_t end = 0;
    if (__builtin_add_overflow(files[t->file].second, t->entry.begin, &g.at) ||
        __builtin_add_overflow(g.at, g.bytes, &end)) {
      return Error{"model_ingest_bad_offsets: " + name + " at " + std::to_string(files[t->file].second) + " + " +
                   std::to_string(t->entry.begin) + " passes 2^64 in " + g.path};
    }
    // The size comes from the descriptor the store still holds, so it belongs to the file whose
    // header gave these offsets, even if the path has since been replaced.
    struct stat sb {};
    if (::fstat(store.value().files[t->file].fd.get(), &sb) != 0) {
      return Error{"model_ingest_read: " + g.path + ": " + base::os_error_text(errno)};
    }
    // end is one past the last byte: data start 108, begin 16 and 48 bytes give at 124 and end
    // 172, so a file of exactly 172 bytes passes.
    if (end > static_cast<uint64_t>(sb.st_size)) {
      return Error{"model_ingest_bad_offsets: " + name + " @" + std::to_string(g.at) + " x " + std::to_string(g.bytes) +
                   " B runs past the end of " + g.path + " (" + std::to_string(sb.st_size) + " B)"};
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace orvane_engine::ingest
