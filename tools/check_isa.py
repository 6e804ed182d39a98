#!/usr/bin/env python3
"""Fails when a built library holds an instruction beyond its baseline outside
the functions that the sources compile for more (a target attribute), which
run only after a run-time check of the CPU chooses them.

  check_isa.py LIB --baseline plain|avx2 [--sources DIR ...] [--expect-beyond]

plain: x86-64 as every such CPU runs it (up to SSE2). avx2: what the AVX2
libraries use without asking (-mavx2 -mbmi2 -mfma and what they imply).
--expect-beyond turns the check round: it fails unless something beyond is
found, so that a test can show the check sees what it must refuse.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

LEGACY_PREFIXES = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65}

# Legacy-encoded instructions of SSE3, SSSE3 and SSE4.1/4.2.
SSE3_UP = set("""
addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup fisttp monitor mwait
pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw pmulhrsw pshufb psignb psignw psignd
blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw packusdw pblendvb pblendw
pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd pinsrq pmaxsb pmaxsd pmaxud pmaxuw pminsb pminsd pminud
pminuw pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq
pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss pcmpgtq pcmpestri pcmpestrm pcmpistri pcmpistrm
""".split())
# Beyond both baselines: features no library uses without asking.
EXTENSIONS = set("""
lzcnt movbe adcx adox rdrand rdseed pclmulqdq aesenc aesenclast aesdec aesdeclast aesimc aeskeygenassist
sha1rnds4 sha1nexte sha1msg1 sha1msg2 sha256rnds2 sha256msg1 sha256msg2 andn bextr blsi blsmsk blsr
""".split())
# VEX-encoded, yet beyond AVX2 + BMI2 + FMA.
VEX_BEYOND_AVX2 = re.compile(r"^(vcvtph2ps|vcvtps2ph|vpdpbusds?|vpdpwssds?|vaes\w+|vpclmulqdq|vgf2p8\w+)$")
# The mnemonic prefixes objdump prints before the instruction itself.
ASM_PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16", "addr32",
                "cs", "ds", "es", "ss", "fs", "gs", "rex", "rex.w", "{vex}", "{evex}"}


def encoding(raw):
    """'evex', 'vex' or 'legacy', from the instruction's bytes."""
    for b in raw:
        if b in LEGACY_PREFIXES:
            continue
        # In 64-bit mode 0x62, 0xC4 and 0xC5 start only EVEX and VEX forms.
        if b == 0x62:
            return "evex"
        if b in (0xC4, 0xC5):
            return "vex"
        return "legacy"
    return "legacy"


def beyond(baseline, raw, mnemonic, operands):
    """Why the instruction is beyond the baseline, or None."""
    enc = encoding(raw)
    if enc == "evex":
        return "AVX-512 (EVEX)"
    # The opmask instructions are VEX-encoded, yet AVX-512's.
    if re.search(r"%zmm|%k[0-7]\b", operands) or (enc == "vex" and mnemonic.startswith("k")):
        return "AVX-512 (opmask)"
    if mnemonic in EXTENSIONS:
        return mnemonic
    if baseline == "plain":
        if enc == "vex":
            return "AVX/BMI (VEX)"
        if mnemonic in SSE3_UP:
            return "SSE3+"
        if mnemonic in ("popcnt", "crc32", "crc32b", "crc32w", "crc32l", "crc32q"):
            return mnemonic
    elif enc == "vex" and VEX_BEYOND_AVX2.match(mnemonic):
        return mnemonic
    return None


def chosen_functions(dirs):
    """Names of the functions the sources compile with a target attribute,
    written out or through a macro that stands for one."""
    attr = r'__attribute__\s*\(\(\s*target\s*\(\s*"[^"]*"\s*\)\s*\)\)'
    texts = []
    for d in dirs:
        for pattern in ("*.cpp", "*.hpp", "*.c", "*.h"):
            for f in Path(d).rglob(pattern):
                text = f.read_text(errors="replace")
                text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
                texts.append(re.sub(r"//[^\n]*", "", text))
    markers = [attr]
    for text in texts:
        for m in re.finditer(r"#\s*define\s+(\w+)\s+" + attr, text):
            markers.append(r"\b" + m.group(1) + r"\b")
    names = set()
    for text in texts:
        for marker in markers:
            for m in re.finditer(marker, text):
                line_start = text.rfind("\n", 0, m.start()) + 1
                if text[line_start:m.start()].lstrip().startswith("#"):
                    continue  # a macro's own definition
                head = re.split(r"[({;]", text[m.end():m.end() + 400], maxsplit=1)[0]
                ident = re.findall(r"(\w+)\s*(?:<[^<>]*>)?\s*$", head)
                if ident:
                    names.add(ident[-1])
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lib")
    ap.add_argument("--baseline", choices=["plain", "avx2"], required=True)
    ap.add_argument("--sources", nargs="*", default=[])
    ap.add_argument("--expect-beyond", action="store_true")
    a = ap.parse_args()

    allowed = chosen_functions(a.sources)
    allowed_re = re.compile(r"\b(" + "|".join(sorted(map(re.escape, allowed))) + r")\s*(<.*?>)?(\(|\.|\s\[|$)") \
        if allowed else None

    out = subprocess.run(["objdump", "-d", "-w", "--demangle", a.lib], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{a.lib}: objdump failed: {out.stderr.strip()}", file=sys.stderr)
        return 1
    func = "?"
    n_insn = 0
    found = []
    for line in out.stdout.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            func = m.group(1)
            continue
        m = re.match(r"^\s*[0-9a-f]+:\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$", line)
        if not m:
            continue
        raw = [int(x, 16) for x in m.group(1).split()]
        words = m.group(2).split()
        while words and words[0] in ASM_PREFIXES:
            words = words[1:]
        if not words:
            continue
        n_insn += 1
        why = beyond(a.baseline, raw, words[0], " ".join(words[1:]))
        if why is None:
            continue
        if allowed_re is not None and allowed_re.search(func):
            continue
        found.append((func, words[0], why))

    if n_insn == 0:
        print(f"{a.lib}: no instructions read", file=sys.stderr)
        return 1
    funcs = sorted({f for f, _, _ in found})
    print(f"{a.lib}: {n_insn} instructions, baseline {a.baseline}, {len(allowed)} chosen functions in the "
          f"sources; {len(found)} beyond it outside them, in {len(funcs)} functions")
    for f in funcs[:40]:
        kinds = sorted({f"{mn} [{why}]" for g, mn, why in found if g == f})
        print(f"  {f}: {', '.join(kinds[:6])}")
    if a.expect_beyond:
        return 0 if found else 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
