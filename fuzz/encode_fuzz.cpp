// Encode on arbitrary UTF-8 text with each armed tokenizer (the first byte
// picks it): the ids are the tokenizer's own, the template only wraps them,
// the added tokens are found leftmost-longest, and decoding gives the text
// back (byte-level: NFC between the added tokens; tiktoken: the text itself).
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_tokenizers.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::armed_tokenizers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const std::string_view text = fuzz::as_text({data + 1, size - 1});
  // The NIF refuses text that is not UTF-8 before it encodes.
  if (!fuzz::valid_utf8(text)) return -1;
  const auto& all = fuzz::armed_tokenizers();
  fuzz::check_round_trip(all[data[0] % all.size()], text);
  return 0;
}
