// A model directory of safetensors files opened as one store: every file's
// read-only descriptor and data start, and one table from tensor name to the
// file and header entry that hold it (the occurrence read last wins: files in
// path order, entries in header order).
//
// Beside it, the model-file reads that open nothing for long: which file
// holds which tensor, the header facts of every tensor, and the export
// geometry of chosen tensors (where their bytes lie, how they cut into rows).
//
// Every call lists the directory anew; descriptors of a failed call are
// closed before it answers.
//
// Thread-safety: a ModelShards is read-only once made, so any number of
// threads may read tensors through it at once (positioned reads).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/model/safetensors_header.hpp"

namespace orvane_engine::ingest {

struct ModelFile {
  OwnedFd fd;
  uint64_t data_start = 0;
  std::string path;
};

struct ModelTensor {
  uint64_t file = 0;  // index into ModelShards::files
  TensorEntry entry;
};

struct ModelShards {
  std::vector<ModelFile> files;  // path order
  std::unordered_map<std::string, ModelTensor> tensors;

  const ModelTensor* find(const std::string& name) const {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
  }
};

// Whether a directory entry's name has the extension "safetensors" exactly
// (the text after the last full stop, which must not be the first byte).
bool is_safetensors_name(std::string_view name) noexcept;

// The paths of the directory's safetensors files, sorted by name bytes; the
// system's error text when the directory cannot be listed.
base::Result<std::vector<std::string>> model_file_paths(const std::string& dir);

base::Result<ModelShards> ms_open_store(const std::string& dir);

// {tensor name, file path} for every tensor of every file, files in path
// order, duplicates kept; an empty directory answers an empty list.
base::Result<std::vector<std::pair<std::string, std::string>>> model_tensor_files(const std::string& dir);

// One entry per distinct tensor name, sorted by name bytes, each the entry
// the store keeps for it.
base::Result<std::vector<TensorEntry>> model_ingest_heads(const std::string& dir);

struct ExportGeom {
  std::string name;
  uint32_t code = 0;
  std::vector<uint64_t> dims;
  uint64_t rows = 0;
  uint64_t row_bytes = 0;
  uint64_t bytes = 0;
  std::string path;
  uint64_t at = 0;  // file offset of the tensor's first byte
};

// The geometry of each named tensor, in the order asked; the first name that
// cannot be cut into rows ends the call.
base::Result<std::vector<ExportGeom>> model_export_geom(const std::string& dir, const std::vector<std::string>& names);

// Rows and row bytes of one tensor, or the shape-mismatch refusal (also when
// a product overflows).
base::Result<std::pair<uint64_t, uint64_t>> export_rows(const TensorEntry& t, uint64_t element_size);

}  // namespace orvane_engine::ingest
