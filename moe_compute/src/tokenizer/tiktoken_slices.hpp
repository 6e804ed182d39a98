// The slices a long tiktoken text is cut into before it is split, so that the
// work of one slice stays bounded: windows of at most kSliceWindow code
// points, and within them runs of one class (white space or not) of at most
// kSliceRun code points. White space here is White_Space and the four
// information separators U+001C..U+001F.
//
// Thread-safety: a pure function of its text.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace moe_compute::tokenizer {

inline constexpr size_t kSliceWindow = 400'000;
inline constexpr size_t kSliceRun = 25'000;

// Byte ranges [begin, end) of the slices of `text`, in order, covering it.
std::vector<std::pair<size_t, size_t>> tiktoken_slices(std::string_view text);

}  // namespace moe_compute::tokenizer
