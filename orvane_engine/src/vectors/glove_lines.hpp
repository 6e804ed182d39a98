// The GloVe-style text of a load, read and parsed in shares over the worker
// pool: each task reads its share of the file through a small window of its
// own (a whole-file buffer would cost a fault per fresh page, which on a
// virtual machine outweighs the parse), takes the lines that start in its
// share, and the shares' lines are then taken in file order, so the table
// comes out as one pass over the text would build it.
//
// Thread-safety: the functions touch only their arguments (the file parse
// runs its shares on the process pool).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::vectors {

// The lines of one share that can enter a table: a word and at least
// `min_comps` components, in the file's order.
struct GloveLines {
  struct Line {
    uint64_t word_at = 0;  // into the text parsed
    uint64_t comp_at = 0;  // first component in comps
    uint32_t word_len = 0;
    uint32_t comp_count = 0;
  };
  std::vector<Line> lines;
  std::vector<float> comps;
  bool utf8 = true;  // the bytes parsed are UTF-8
  // The lines as the table holds them (glove_file_parse makes them and lets
  // lines and comps go).
  std::vector<std::pair<std::string, std::vector<float>>> rows;
};

// Parses text[from, to) (from at a line start, to after a newline or at the
// end of the file) into `out`, adding to what it holds: lines split at
// '\n', a '\r' before the newline dropped, the word up to the first space,
// each space-separated token that parse_glove_f32 reads a component.
void glove_lines_parse(std::string_view text, uint64_t from, uint64_t to, uint64_t min_comps, GloveLines& out);

inline constexpr uint64_t kGloveShareBytes = 1u << 20;
inline constexpr uint64_t kGloveWindowBytes = 256u << 10;

// The file at `path` parsed in shares of `share` bytes (the last share runs
// to the end of the file, however far it has grown), each read through a
// window of `window` bytes that grows for a longer line; the shares in file
// order with their rows. The refusal texts of base::read_file.
base::Result<std::vector<GloveLines>> glove_file_parse(const std::string& path, uint64_t min_comps,
                                                       uint64_t share = kGloveShareBytes,
                                                       uint64_t window = kGloveWindowBytes);

}  // namespace orvane_engine::vectors
