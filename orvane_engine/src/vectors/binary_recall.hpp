// The recall of random-hyperplane codes over the vectors of a GloVe-style
// text file: each vector gets B sign bits of ±1 projections, and for each
// query vector the k nearest by Hamming distance of the codes are compared
// with the k nearest by cosine of the normalised vectors.
//
// Thread-safety: pure; reads one file and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/result.hpp"

namespace orvane_engine::vectors {

// The mean recall in percent (NaN when it is 0 / 0); errors: the file's
// read failure, or a refusal when the codes and hyperplanes could not be held.
// A similarity that is not a number, or a vector shorter than the first,
// throws.
base::Result<double> binary_recall(const std::string& path, uint64_t max_lines, uint64_t queries, uint64_t k,
                                   uint64_t bits);

}  // namespace orvane_engine::vectors
