// The tiktoken reader on arbitrary input, laid out as
//   flags byte, vocabulary text, '\f', specials (one "id name" line each).
// Flag bit 0 puts the 256 single-byte tokens (ranks 0..255) before the
// vocabulary text, so that mutations reach past the byte check. A refusal
// names the reader; an armed vocabulary has one id per line and special, and
// gives every probe text back exactly, with the specials where a
// leftmost-longest search puts them.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_tokenizers.hpp"
#include "moe_compute/src/tokenizer/tiktoken_vocab.hpp"

namespace mc = moe_compute;

namespace {

// Each group of three bytes becomes four digits. A short last group is filled with zero bits, and
// n bytes yield n + 1 digits, with '=' for the rest: the single byte 1 gives acc 0x010000, digits
// 0 and 16, so "AQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t acc = 0;
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k) acc = (acc << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kDigits[(acc >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// Built on the first call and then shared. Every line ends in a newline, so vocabulary text
// appended after it starts a line of its own; byte 65 gives "QQ== 65".
const std::string& byte_lines() {
  static const std::string lines = [] {
    std::string out;
    for (unsigned b = 0; b < 256; ++b) out += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
    return out;
  }();
  return lines;
}

// Counts lines that are not empty once a single trailing '\r' is dropped, the figure the id count
// is held against: "a\r\n\r\nb" counts 2.
size_t rank_lines(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    n += !line.empty();
    pos = end + 1;
  }
  return n;
}

// Takes at most 32 specials and skips a line with no leading digit or an id above 32 bits. The
// name is all that follows one optional space, so it may be empty or hold spaces: "12 a b" gives
// id 12 and name "a b".
std::vector<mc::tokenizer::TiktokenSpecial> read_specials(std::string_view text) {
  std::vector<mc::tokenizer::TiktokenSpecial> out;
  for (size_t pos = 0; pos < text.size() && out.size() < 32;) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // Moved on before the checks below, so a skipped line cannot stall the loop.
    pos = end + 1;
    uint64_t id = 0;
    size_t k = 0;
    while (k < line.size() && k < 10 && line[k] >= '0' && line[k] <= '9') id = id * 10 + (line[k++] - '0');
    // At most ten digits were taken, so id cannot have wrapped in 64 bits before this comparison.
    if (k == 0 || id > 0xFFFFFFFFu) continue;
    if (k < line.size() && line[k] == ' ') ++k;
    out.push_back({std::string(line.substr(k)), static_cast<uint32_t>(id)});
  }
  return out;
}

}  // namespace

// Returning -1 tells libFuzzer to keep the input out of the corpus; an empty one has no flags byte
// to read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const std::string_view rest = fuzz::as_text({data + 1, size - 1});
  const size_t cut = rest.find('\f');
  std::string vocab = (data[0] & 1) ? byte_lines() : std::string();
  // Without a '\f', cut is npos and the whole rest is vocabulary.
  vocab += rest.substr(0, cut);
  const std::vector<mc::tokenizer::TiktokenSpecial> specials =
      read_specials(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));

  mc::json::Fallible<mc::tokenizer::BuiltTokenizer> a = mc::tokenizer::tiktoken_read(fuzz::as_bytes(vocab), specials);
  if (!a.ok()) {
    FUZZ_CHECK(a.error().starts_with("tiktoken: "), "a refusal that does not name the reader: " + a.error());
    return 0;
  }
  mc::json::Fallible<mc::tokenizer::BuiltTokenizer> b = mc::tokenizer::tiktoken_read(fuzz::as_bytes(vocab), specials);
  FUZZ_CHECK(b.ok(), "armed once and refused once: " + b.error());
  const mc::tokenizer::BpeTokenizer& t = *a.value().tokenizer;
  // Lines are counted without looking for duplicates, so an armed reader that silently merged two
  // would fail here.
  FUZZ_CHECK(t.id_count() == rank_lines(vocab) + specials.size(),
             "ids " + std::to_string(t.id_count()) + " for " + std::to_string(rank_lines(vocab)) + " lines and " +
                 std::to_string(specials.size()) + " specials");

  // The move takes the tokenizer out of a; b keeps the second one for the encode comparison.
  fuzz::ArmedTokenizer armed{"fuzzed tiktoken", std::move(a.value()), {}};
  std::vector<std::string> names;
  for (const mc::tokenizer::TiktokenSpecial& s : specials) {
    armed.added.emplace_back(s.name, s.id);
    names.push_back(s.name);
  }
  for (const std::string& probe : fuzz::probe_texts(names, rest)) {
    fuzz::check_round_trip(armed, probe);
    fuzz::check_encode_agrees(armed.tok(), *b.value().tokenizer, probe);
  }
  return 0;
}
