#include "orvane_engine/src/ingest/model/safetensors_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/src/os_error.hpp"
#include "base/src/regular_file.hpp"
#include "orvane_engine/src/ingest/model/header_json.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kMetadata = "__metadata__";

std::optional<uint64_t> as_u64(const HeaderJsonValue& v) {
  const __int128* i = v.integer();
  if (i == nullptr || *i < 0 || *i > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*i);
}

Result<TensorEntry> tensor_of(const std::string& name, const HeaderJsonValue& v) {
  TensorEntry t;
  t.name = name;
  const JsonMembers* obj = v.object();
  const HeaderJsonValue* dtype = obj != nullptr && !obj->empty() ? v.member("dtype") : nullptr;
  if (dtype == nullptr || dtype->string() == nullptr) return Error{"tensor " + name + ": missing dtype"};
  t.dtype = *dtype->string();
  const HeaderJsonValue* shape = v.member("shape");
  if (shape == nullptr || shape->array() == nullptr) return Error{"tensor " + name + ": missing shape"};
  for (const HeaderJsonValue& d : *shape->array()) {
    const std::optional<uint64_t> dim = as_u64(d);
    if (!dim) return Error{"tensor " + name + ": non-int shape dim"};
    t.shape.push_back(*dim);
  }
  const HeaderJsonValue* offsets = v.member("data_offsets");
  if (offsets == nullptr || offsets->array() == nullptr) return Error{"tensor " + name + ": missing data_offsets"};
  const JsonArray& off = *offsets->array();
  if (off.size() != 2) return Error{"tensor " + name + ": data_offsets not [begin,end]"};
  const std::optional<uint64_t> begin = as_u64(off[0]);
  if (!begin) return Error{"tensor " + name + ": bad begin"};
  const std::optional<uint64_t> end = as_u64(off[1]);
  if (!end) return Error{"tensor " + name + ": bad end"};
  if (*end < *begin) return Error{"tensor " + name + ": end<begin"};
  t.begin = *begin;
  t.end = *end;
  return t;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<TensorEntry>> safetensors_header_parse(std::string_view bytes) {
  if (bytes.size() < 8) return Error{"safetensors: <8 bytes"};
  const uint64_t n = le64(reinterpret_cast<const uint8_t*>(bytes.data()));
  if (n > std::numeric_limits<uint64_t>::max() - 8) return Error{"safetensors: header_len overflow"};
  if (bytes.size() - 8 < n) {
    return Error{"safetensors: need " + std::to_string(8 + n) + " header bytes, have " + std::to_string(bytes.size())};
  }
  const std::string_view text = bytes.substr(8, n);
  size_t cursor = 0;
  json_skip_ws(text, &cursor);
  const bool object = cursor < text.size() && text[cursor] == '{';
  // The tensors are taken one entry at a time, so that what a header costs
  // is its table, not a value tree of the whole text; the metadata is read
  // through. The refusals keep their order: the JSON's own faults first,
  // then the first bad entry.
  std::vector<TensorEntry> tensors;
  std::optional<std::string> bad_entry;
  base::Status read = base::ok_status();
  if (object) {
    read = json_object_members(
        text, &cursor, [](std::string_view key) { return key != kMetadata; },
        [&](std::string&& key, HeaderJsonValue&& val) {
          if (bad_entry) return;
          Result<TensorEntry> t = tensor_of(key, val);
          if (!t.ok()) {
            bad_entry = t.take_error();
          } else {
            tensors.push_back(std::move(t).value());
          }
        });
  } else {
    read = json_skip_value(text, &cursor);
  }
  if (!read.ok()) return Error{read.error()};
  json_skip_ws(text, &cursor);
  if (cursor < text.size()) return Error{"trailing bytes after JSON at " + std::to_string(cursor)};
  if (!object) return Error{"safetensors: header is not a JSON object"};
  if (bad_entry) return Error{*bad_entry};
  return tensors;
}

Result<SafetensorsHeader> safetensors_header_read(const std::string& path) {
  // Only a regular file: a FIFO named like a model file would hold a dirty
  // scheduler until some writer opened it, and a device reports no size
  // that bounds the header (base::open_regular).
  auto opened = base::open_regular(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!opened.ok()) return Error{path + ": " + opened.error().text()};
  OwnedFd fd(opened.value().fd);
  const uint64_t file_size = opened.value().size();
  std::array<uint8_t, 8> len_bytes{};
  // The system's errors name the file; a short file keeps its own text.
  const auto read_error = [&path](const io_conveyor::IoError& e) {
    return Error{e.kind == io_conveyor::IoError::Kind::kOs ? path + ": " + e.text() : e.text()};
  };
  io_conveyor::IoStatus st = io::pread_exact(fd.get(), len_bytes.data(), 8, 0);
  if (!st.ok()) return read_error(st.error());
  const uint64_t n = le64(len_bytes.data());
  if (n > std::numeric_limits<uint64_t>::max() - 8) return Error{"safetensors: header_len overflow"};
  // A length the file cannot hold is a short file: said before a buffer of
  // that size is asked for. (The read above found 8 bytes, so the size is at
  // least 8 unless the file shrank since: then it is short too.)
  if (file_size < 8 || file_size - 8 < n) return Error{"failed to fill whole buffer"};
  std::string bytes(8 + n, '\0');
  st = io::pread_exact(fd.get(), reinterpret_cast<uint8_t*>(bytes.data()), 8 + n, 0);
  if (!st.ok()) return read_error(st.error());
  Result<std::vector<TensorEntry>> tensors = safetensors_header_parse(bytes);
  if (!tensors.ok()) return Error{tensors.take_error()};
  SafetensorsHeader h;
  h.data_start = 8 + n;
  h.fd = std::move(fd);
  h.tensors = std::move(tensors).value();
  return h;
}

uint32_t dtype_code_of(std::string_view dtype) noexcept {
  static constexpr std::array<std::string_view, 15> kNames = {
      "F64", "F32", "F16", "BF16", "I64", "U64", "I32", "U32", "I16", "U16", "I8", "U8", "BOOL", "F8_E4M3", "F8_E5M2"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == dtype) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

std::optional<uint64_t> dtype_element_size(std::string_view dtype) noexcept {
  switch (dtype_code_of(dtype)) {
    case 1: case 5: case 6: return 8;
    case 2: case 7: case 8: return 4;
    case 3: case 4: case 9: case 10: return 2;
    case 11: case 12: case 13: case 14: case 15: return 1;
    default: return std::nullopt;
  }
}

}  // namespace orvane_engine::ingest
