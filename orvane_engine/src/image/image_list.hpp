// Built images (fat images and colocated packs) opened for reading as a list:
// each path's header checked (its figures must fit the file: a node count,
// edge count, region or index the file cannot hold is a damaged header), the
// file opened buffered and with O_DIRECT, and its figures kept. The list owns the descriptors and closes them when
// dropped; a failing path closes everything the call opened before it.
//
// Thread-safety: a list is immutable once opened and may be read by any
// number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::image {

struct ImageFile {
  uint64_t number = 0;
  uint64_t stride = 1, residue = 0;
  uint64_t nodes = 0, edges = 0, region = 0;
  UniqueFd direct;    // invalid when O_DIRECT was refused
  UniqueFd buffered;
  bool edge8b = false;  // header byte 0 bit 1
  bool sparse = false;  // header byte 0 bit 3
  uint8_t flags = 0;    // header byte 0
  bool fat = false;     // a fat image (header byte 1 = 1, or a rank table): its slots are node records
};

struct ImageList {
  std::vector<ImageFile> images;
  std::vector<std::string> paths;
};

IoResult<ImageList> open_image_files(std::span<const std::string> paths);

struct ImageTotals {
  uint64_t nodes = 0, edges = 0;
};
ImageTotals image_list_totals(const ImageList& list);

}  // namespace orvane_engine::image
