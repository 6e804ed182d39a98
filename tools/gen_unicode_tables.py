#!/usr/bin/env python3
"""Writes moe_compute/src/unicode/unicode_tables.{hpp,cpp} from the Unicode Character
Database (15.0, as Debian's unicode-data package installs it).

    tools/gen_unicode_tables.py [--ucd DIR] [--out DIR]

--ucd defaults to /usr/share/unicode, --out to moe_compute/src/unicode beside this
script. The output depends on nothing but the data files, so running the script
again must reproduce the committed files byte for byte (a unit test does so).

What is written:
  - one flag byte per code point (letters split as the pre-tokenizer needs
    them, marks, numbers, the Han script, White_Space) in a two-stage table;
  - the canonical combining classes as sorted ranges;
  - the full canonical decompositions (Hangul syllables excluded; those are
    arithmetic) as a sorted index into one expansion array;
  - the primary composites (pairs whose composite is not excluded from
    composition) sorted by pair.
"""

import argparse
import os
import sys

UNICODE_VERSION = "15.0.0"
MAX_CP = 0x10FFFF
HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3

# Flag bits; unicode_tables.hpp names them the same way.
FLAGS = [
    ("kFlagLl", 0x01, "general category Ll"),
    ("kFlagLuLt", 0x02, "general categories Lu, Lt"),
    ("kFlagLmLo", 0x04, "general categories Lm, Lo"),
    ("kFlagM", 0x08, "general categories Mn, Mc, Me"),
    ("kFlagN", 0x10, "general categories Nd, Nl, No"),
    ("kFlagHan", 0x20, "Script=Han"),
    ("kFlagSpace", 0x40, "White_Space"),
]
FLAG = {name: bit for name, bit, _ in FLAGS}
CATEGORY_FLAG = {
    "Ll": FLAG["kFlagLl"], "Lu": FLAG["kFlagLuLt"], "Lt": FLAG["kFlagLuLt"],
    "Lm": FLAG["kFlagLmLo"], "Lo": FLAG["kFlagLmLo"],
    "Mn": FLAG["kFlagM"], "Mc": FLAG["kFlagM"], "Me": FLAG["kFlagM"],
    "Nd": FLAG["kFlagN"], "Nl": FLAG["kFlagN"], "No": FLAG["kFlagN"],
}


def fail(text):
    sys.stderr.write("gen_unicode_tables: " + text + "\n")
    sys.exit(1)


def data_lines(path):
    """The data part of each line of a UCD file: comments and blanks dropped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def parse_range(text):
    text = text.strip()
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    cp = int(text, 16)
    return cp, cp


def check_version(ucd):
    for name in ("Scripts.txt", "PropList.txt", "DerivedNormalizationProps.txt",
                 "CompositionExclusions.txt"):
        with open(os.path.join(ucd, name), encoding="utf-8") as f:
            first = f.readline()
        if UNICODE_VERSION not in first:
            fail(f"{name} is not Unicode {UNICODE_VERSION}: {first.strip()}")


def read_unicode_data(ucd):
    """Answers (category per code point, ccc per code point, canonical mapping
    per code point) from UnicodeData.txt, with its First/Last ranges expanded."""
    category = {}
    ccc = {}
    mapping = {}
    range_start = None
    for line in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        fields = line.split(";")
        cp = int(fields[0], 16)
        name, gc, cc, decomp = fields[1], fields[2], int(fields[3]), fields[5]
        if name.endswith(", First>"):
            range_start = cp
            continue
        first = cp
        if name.endswith(", Last>"):
            first = range_start
            range_start = None
        for c in range(first, cp + 1):
            category[c] = gc
            if cc:
                ccc[c] = cc
        if decomp and not decomp.startswith("<"):
            mapping[cp] = [int(x, 16) for x in decomp.split()]
    return category, ccc, mapping


def read_property(path, wanted):
    cps = set()
    for line in data_lines(path):
        rng, prop = [x.strip() for x in line.split(";")[:2]]
        if prop == wanted:
            a, b = parse_range(rng)
            cps.update(range(a, b + 1))
    return cps


def full_decomposition(cp, mapping):
    if cp not in mapping:
        return [cp]
    out = []
    for c in mapping[cp]:
        out.extend(full_decomposition(c, mapping))
    return out


def ranges_of(predicate_values):
    """Sorted (first, last, value) runs of equal non-zero values over a dict."""
    out = []
    for cp in sorted(predicate_values):
        v = predicate_values[cp]
        if out and out[-1][1] == cp - 1 and out[-1][2] == v:
            out[-1][1] = cp
        else:
            out.append([cp, cp, v])
    return out


def build(ucd):
    check_version(ucd)
    category, ccc, mapping = read_unicode_data(ucd)
    han = read_property(os.path.join(ucd, "Scripts.txt"), "Han")
    space = read_property(os.path.join(ucd, "PropList.txt"), "White_Space")

    flags = bytearray(MAX_CP + 1)
    for cp, gc in category.items():
        flags[cp] |= CATEGORY_FLAG.get(gc, 0)
    for cp in han:
        flags[cp] |= FLAG["kFlagHan"]
    for cp in space:
        flags[cp] |= FLAG["kFlagSpace"]

    # Decompositions: every canonical mapping, applied until nothing maps.
    decomps = []
    expansion = []
    for cp in sorted(mapping):
        if HANGUL_FIRST <= cp <= HANGUL_LAST:
            continue
        full = full_decomposition(cp, mapping)
        decomps.append((cp, len(expansion), len(full)))
        expansion.extend(full)
    if len(expansion) >= 1 << 16 or max(d[2] for d in decomps) > 255:
        fail("decompositions outgrow the row layout")

    # Compositions: pairs of the canonical mappings, less the characters that
    # CompositionExclusions lists, singletons and non-starter decompositions.
    excluded = set()
    for line in data_lines(os.path.join(ucd, "CompositionExclusions.txt")):
        a, b = parse_range(line)
        excluded.update(range(a, b + 1))
    comps = []
    for cp in sorted(mapping):
        m = mapping[cp]
        if len(m) != 2 or cp in excluded or ccc.get(cp, 0) or ccc.get(m[0], 0):
            continue
        comps.append((m[0], m[1], cp))
    comps.sort()
    if min(c[1] for c in comps) < 0x300:
        fail("a composition pair ends below U+0300, which the composer skips")
    # The same set, derived the other way, must agree.
    fce = read_property(os.path.join(ucd, "DerivedNormalizationProps.txt"),
                        "Full_Composition_Exclusion")
    derived = sorted((mapping[cp][0], mapping[cp][1], cp) for cp in mapping
                     if cp not in fce and not HANGUL_FIRST <= cp <= HANGUL_LAST)
    if derived != comps:
        fail("CompositionExclusions and Full_Composition_Exclusion disagree")

    return flags, ranges_of(ccc), decomps, expansion, comps


def two_stage(flags):
    """Picks the block size that makes the two stages smallest."""
    best = None
    for shift in range(5, 10):
        size = 1 << shift
        blocks = {}
        stage1 = []
        stage2 = bytearray()
        for start in range(0, MAX_CP + 1, size):
            block = bytes(flags[start:start + size])
            if block not in blocks:
                blocks[block] = len(blocks)
                stage2 += block
            stage1.append(blocks[block])
        total = 2 * len(stage1) + len(stage2)
        if best is None or total < best[0]:
            best = (total, shift, stage1, stage2)
    _, shift, stage1, stage2 = best
    if len(stage2) >> shift > 0xFFFF:
        fail("too many distinct blocks for a u16 stage 1")
    return shift, stage1, stage2


def rows(items, per_line, fmt):
    out = []
    for i in range(0, len(items), per_line):
        out.append("    " + " ".join(fmt(x) for x in items[i:i + per_line]))
    return "\n".join(out)


HEADER = """\
// GENERATED by tools/gen_unicode_tables.py from the Unicode Character Database
// {version}; do not edit. Run the script again after changing it.
//
// The Unicode data the tokenizers and the JSON reader stand on: per code point
// class flags in a two-stage table, the canonical data of NFC (combining
// classes, full decompositions, primary compositions) in sorted arrays searched
// by binary search, and the UTF-8 reader and writer they share. All of it is
// constant and safe to read from any thread, by any room above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moe_compute::unicode {{

// UTF-8 code point reader shared by the normalizer and the split patterns.
// Decodes the code point at text[i] and moves i past it. A byte that does not
// start a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut
// short) reads as U+FFFD and moves i by one byte, so a scan always ends.
inline char32_t utf8_next(std::string_view text, size_t& i) {{
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t left = text.size() - i;
  const unsigned b0 = s[i];
  if (b0 < 0x80) {{
    i += 1;
    return b0;
  }}
  auto cont = [&](size_t k) {{ return (s[i + k] & 0xC0u) == 0x80u; }};
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && cont(1)) {{
    char32_t c = ((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    i += 2;
    return c;
  }}
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && cont(1) && cont(2)) {{
    char32_t c = ((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {{
      i += 3;
      return c;
    }}
  }}
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && cont(1) && cont(2) && cont(3)) {{
    char32_t c = ((b0 & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
    if (c >= 0x10000 && c <= 0x10FFFF) {{
      i += 4;
      return c;
    }}
  }}
  i += 1;
  return 0xFFFD;
}}

// Appends the UTF-8 of c (a scalar value) to out.
inline void utf8_append(std::string& out, char32_t c) {{
  if (c < 0x80) {{
    out.push_back(static_cast<char>(c));
  }} else if (c < 0x800) {{
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }} else if (c < 0x10000) {{
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }} else {{
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }}
}}

// Flag bits of class_flags().
{flag_lines}

inline constexpr uint8_t kFlagLetter = kFlagLl | kFlagLuLt | kFlagLmLo;

inline constexpr unsigned kStageShift = {shift};
extern const uint16_t kStage1[{stage1_len}];
extern const uint8_t kStage2[{stage2_len}];

// The flags of code point c; 0 beyond U+10FFFF.
inline uint8_t class_flags(char32_t c) {{
  if (c > 0x10FFFF) return 0;
  return kStage2[(size_t{{kStage1[c >> kStageShift]}} << kStageShift) | (c & ((1u << kStageShift) - 1))];
}}

// Canonical combining classes 1 to 254 over [first, last]; any other code point
// has class 0.
struct CombiningRange {{
  char32_t first;
  char32_t last;
  uint8_t ccc;
}};
inline constexpr size_t kCombiningRangeCount = {ccc_len};
extern const CombiningRange kCombiningRanges[kCombiningRangeCount];

// The full canonical decomposition of cp: kExpansion[start, start + length).
struct Decomposition {{
  char32_t cp;
  uint16_t start;
  uint8_t length;
}};
inline constexpr size_t kDecompositionCount = {decomp_len};
extern const Decomposition kDecompositions[kDecompositionCount];
inline constexpr size_t kExpansionLength = {expansion_len};
extern const char32_t kExpansion[kExpansionLength];

// The primary composite of the pair (first, second); sorted by the pair.
struct Composition {{
  char32_t first;
  char32_t second;
  char32_t composite;
}};
inline constexpr size_t kCompositionCount = {comp_len};
extern const Composition kCompositions[kCompositionCount];

}}  // namespace moe_compute::unicode
"""

SOURCE = """\
// GENERATED by tools/gen_unicode_tables.py from the Unicode Character Database
// {version}; do not edit.
#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::unicode {{

const uint16_t kStage1[{stage1_len}] = {{
{stage1}
}};

const uint8_t kStage2[{stage2_len}] = {{
{stage2}
}};

const CombiningRange kCombiningRanges[kCombiningRangeCount] = {{
{ccc}
}};

const Decomposition kDecompositions[kDecompositionCount] = {{
{decomps}
}};

const char32_t kExpansion[kExpansionLength] = {{
{expansion}
}};

const Composition kCompositions[kCompositionCount] = {{
{comps}
}};

}}  // namespace moe_compute::unicode
"""


def render(flags, ccc, decomps, expansion, comps):
    shift, stage1, stage2 = two_stage(flags)
    width = max(len(n) for n, _, _ in FLAGS)
    flag_lines = "\n".join(
        f"inline constexpr uint8_t {n + ' ' * (width - len(n))} = 0x{b:02X};  // {doc}"
        for n, b, doc in FLAGS)
    fields = dict(
        version=UNICODE_VERSION, shift=shift, flag_lines=flag_lines,
        stage1_len=len(stage1), stage2_len=len(stage2), ccc_len=len(ccc),
        decomp_len=len(decomps), expansion_len=len(expansion), comp_len=len(comps))
    header = HEADER.format(**fields)
    source = SOURCE.format(
        stage1=rows(stage1, 16, lambda v: f"{v},"),
        stage2=rows(list(stage2), 24, lambda v: f"0x{v:02X},"),
        ccc=rows(ccc, 3, lambda r: f"{{0x{r[0]:04X}, 0x{r[1]:04X}, {r[2]}}},"),
        decomps=rows(decomps, 3, lambda d: f"{{0x{d[0]:04X}, {d[1]}, {d[2]}}},"),
        expansion=rows(expansion, 8, lambda c: f"0x{c:04X},"),
        comps=rows(comps, 2, lambda c: f"{{0x{c[0]:04X}, 0x{c[1]:04X}, 0x{c[2]:04X}}},"),
        **fields)
    return header, source


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=os.path.join(here, "..", "moe_compute", "src", "unicode"))
    args = ap.parse_args()
    header, source = render(*build(args.ucd))
    for name, text in (("unicode_tables.hpp", header), ("unicode_tables.cpp", source)):
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
