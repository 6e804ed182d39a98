// Unicode Normalization Form C for the byte-level tokenizers, with the
// library's own Unicode 15.0 tables (unicode_tables).
//
// Texts whose code points all lie below U+0300 (all of ASCII and Latin-1 among
// them) are already in NFC; they cost one scan and are answered as the input
// itself, without a copy.
//
// Thread-safety: no shared mutable state; any number of calls at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace moe_compute::tokenizer {

// True when every code point of text is below U+0300, which makes the text
// NFC as it stands.
bool nfc_quick_check(std::string_view text);

// Normalizes text (UTF-8) to NFC. Answers text itself when the quick check
// passes; otherwise writes the normalized text into out (replacing what it
// held) and answers a view of out. A byte that is not well-formed UTF-8 is
// never read past: it is copied where no normalization reaches it and becomes
// U+FFFD where one does.
std::string_view nfc(std::string_view text, std::string& out);

// The canonical combining class of c (0 for starters and unlisted code points).
uint8_t canonical_combining_class(char32_t c);

}  // namespace moe_compute::tokenizer
