// Decode on arbitrary id lists with each armed tokenizer (the first byte picks
// it and whether the ids are folded into the table's range; the rest is
// little-endian u32 ids). What comes out is the pieces' bytes with every
// ill-formed subpart replaced by one U+FFFD, as this folder's reference does
// it; ids past the table add nothing; added tokens decode to their own text;
// and the decoded text survives an encode round trip. The raw input is also
// run through the replacement itself.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_tokenizers.hpp"

namespace mc = moe_compute;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::armed_tokenizers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const std::string_view raw = fuzz::as_text({data, size});
  FUZZ_CHECK(mc::tokenizer::utf8_lossy(raw) == fuzz::lossy_utf8(raw), "replacement of \"" + fuzz::shown(raw) + "\"");

  const auto& all = fuzz::armed_tokenizers();
  const fuzz::ArmedTokenizer& a = all[(data[0] >> 1) % all.size()];
  const mc::tokenizer::BpeTokenizer& t = a.tok();
  const bool fold = (data[0] & 1) != 0;
  std::vector<uint32_t> ids, in_range;
  for (size_t i = 1; i + 4 <= size; i += 4) {
    uint32_t id = fuzz::le32(data + i);
    if (fold) id %= t.id_count() + 8;
    ids.push_back(id);
    if (id < t.id_count()) in_range.push_back(id);
  }

  std::string bytes;
  for (uint32_t id : ids) {
    std::string piece;
    mc::tokenizer::bpe_piece_bytes(t, id, piece);
    FUZZ_CHECK(id < t.id_count() || piece.empty(), "id " + std::to_string(id) + " past the table has bytes");
    if (t.mode == mc::tokenizer::TokMode::Tiktoken && id < t.id_count()) {
      FUZZ_CHECK(!piece.empty(), "tiktoken id " + std::to_string(id) + " has no bytes");
    }
    bytes += piece;
  }
  for (const auto& [text, id] : a.added) {
    std::string piece;
    mc::tokenizer::bpe_piece_bytes(t, id, piece);
    FUZZ_CHECK(piece == text, a.name + ": added token \"" + fuzz::shown(text) + "\" decodes to \"" + fuzz::shown(piece) + "\"");
  }

  const std::string text = fuzz::decode(t, ids);
  FUZZ_CHECK(text == fuzz::lossy_utf8(bytes), a.name + ": decode is not the pieces' bytes made UTF-8");
  FUZZ_CHECK(fuzz::decode(t, in_range) == text, a.name + ": ids past the table change the text");
  fuzz::check_round_trip(a, text);
  return 0;
}
