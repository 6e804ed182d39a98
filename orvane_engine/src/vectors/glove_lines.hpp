// The GloVe-style text of a load, read whole and parsed in pieces over the
// worker pool: the text is cut after newlines, each piece's lines are
// parsed on their own (a line never spans a cut), and the pieces' lines are
// then taken in file order, so the table comes out as one pass over the
// text would build it.
//
// Thread-safety: the functions touch only their arguments (the parse runs
// its pieces on the process pool).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::vectors {

// The lines of one piece that can enter a table: a word and at least
// `min_comps` components, in the piece's order. Offsets are into the text
// the piece was cut from.
struct GloveLines {
  struct Line {
    uint64_t word_at = 0;
    uint64_t comp_at = 0;  // first component in comps
    uint32_t word_len = 0;
    uint32_t comp_count = 0;
  };
  std::vector<Line> lines;
  std::vector<float> comps;
  bool utf8 = true;  // the piece is UTF-8
};

// Parses text[from, to) (from at a line start, to after a newline or at the
// text's end) into `out`: lines split at '\n', a '\r' before the newline
// dropped, the word up to the first space, each space-separated token that
// parse_glove_f32 reads a component.
void glove_lines_parse(std::string_view text, uint64_t from, uint64_t to, uint64_t min_comps, GloveLines& out);

// Cuts of `text` into at most `pieces` spans, each ending after a newline
// (the last at the text's end): ascending, first 0, last text.size().
std::vector<uint64_t> glove_text_cuts(std::string_view text, uint64_t pieces);

// Every piece of `text` parsed on the pool, in file order.
std::vector<GloveLines> glove_text_parse(std::string_view text, uint64_t min_comps);

// The bytes of the regular file at `path`, read in large reads into one
// buffer sized by the file; the refusal texts of base::read_file.
base::Result<std::string> glove_file_read(const std::string& path);

}  // namespace orvane_engine::vectors
