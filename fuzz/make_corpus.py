#!/usr/bin/env python3
"""Writes the committed seed corpus of the fuzz targets (fuzz/corpus/<target>/).

Run it again after changing it; the files it writes are committed. It builds
its inputs on its own (JSON by the json module, chunks field by field), apart
from the code the targets run.
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+")
QWEN35_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*"
                r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def alphabet():
    """Byte -> character of the byte-level alphabet."""
    keep = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, extra = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(0x100 + extra)
            extra += 1
    return chars


def as_alpha(text):
    a = alphabet()
    return "".join(a[b] for b in text.encode("utf-8"))


# ---------------------------------------------------------------------------
# tokenizer.json

def byte_level_doc(split=QWEN35_SPLIT, string_merges=False):
    a = alphabet()
    vocab = {a[b]: b for b in range(256)}
    merge_words = ["th", "he", " t", " the", "in", " a", "er", "on", " in", "é", "日本", "ca", "caf", "café", "12"]
    merges = []
    for w in merge_words:
        # The last character splits off ("caf" = "ca" + "f"); a lone character
        # splits after its first byte ("é" = its two bytes). A half no merge
        # makes is a token all the same.
        alpha = as_alpha(w)
        if len(w) == 1:
            left, right = alpha[0], alpha[1:]
        else:
            left, right = as_alpha(w[:-1]), as_alpha(w[-1])
        for part in (left, right):
            if part not in vocab:
                vocab[part] = len(vocab)
        if alpha not in vocab:
            vocab[alpha] = len(vocab)
        merges.append(f"{left} {right}" if string_merges else [left, right])
    added_names = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|im", "<think>", "</think>"]
    added = [{"id": len(vocab) + i, "content": n, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, n in enumerate(added_names)]
    start, end = len(vocab) + 1, len(vocab) + 2
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": split}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<|im_start|>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "<|im_end|>", "type_id": 0}}],
                           "pair": [],
                           "special_tokens": {"<|im_start|>": {"id": "<|im_start|>", "ids": [start], "tokens": []},
                                              "<|im_end|>": {"id": "<|im_end|>", "ids": [end], "tokens": []}}},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }


def piece_doc():
    vocab = {f"<0x{b:02X}>": b for b in range(256)}
    for ch in "\u2581abcdefghijklmnopqrstuvwxyzé":
        vocab[ch] = len(vocab)
    merges = []
    for left, right in [("\u2581", "t"), ("h", "e"), ("\u2581t", "he"), ("i", "n"), ("\u2581", "a"), ("e", "r")]:
        vocab[left + right] = len(vocab)
        merges.append([left, right])
    bos = len(vocab)
    added = [{"id": bos + i, "content": n, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, n in enumerate(["<s>", "</s>", "<unk>"])]
    return {
        "version": "1.0",
        "added_tokens": added,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": None,
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [],
                           "special_tokens": {"<s>": {"id": "<s>", "ids": [bos], "tokens": ["<s>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }


def tokenizer_json_seeds():
    write("tokenizer_json", "byte_level.json", json.dumps(byte_level_doc(), ensure_ascii=False))
    write("tokenizer_json", "piece.json", json.dumps(piece_doc(), ensure_ascii=False))
    doc = byte_level_doc(split=QWEN2_SPLIT, string_merges=True)
    doc["post_processor"] = {"type": "Sequence", "processors": [
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        doc["post_processor"]]}
    write("tokenizer_json", "byte_level_qwen2_sequence.json", json.dumps(doc, indent=1))
    doc = piece_doc()
    doc["pre_tokenizer"] = {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious",
                            "invert": False}
    doc["post_processor"] = None
    write("tokenizer_json", "piece_split.json", json.dumps(doc))
    doc = byte_level_doc()
    doc["normalizer"] = {"type": "Sequence", "normalizers": [{"type": "NFC"}]}
    write("tokenizer_json", "refused_normalizer.json", json.dumps(doc))


# ---------------------------------------------------------------------------
# JSON

def json_seeds():
    seeds = {
        "object.json": '{"a": [1, 2.5, -3e-7, true, false, null], "b": {"c": "d\\u00e9\\ud83d\\ude00\\n"}}',
        "lenient.json": '[+1, 01, 1., .5, "raw\ttab", truex]',
        "numbers.json": '[0, -0, 1e308, 1e309, -1e999, 4.9e-324, 1e-400, 123456789012345678901234567890]',
        "escapes.json": '"\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0000 \\uD800\\uDC00 caf\u00e9"',
        "deep.json": "[" * 128 + "]" * 128,
        "too_deep.json": "[" * 129 + "]" * 129,
        "repeated_keys.json": '{"k": 1, "k": {"k": []}, "": ""}',
        "bad_surrogate.json": '"\\uD800 alone"',
    }
    for name, text in seeds.items():
        write("json", name, text)


# ---------------------------------------------------------------------------
# tiktoken: flags byte, vocabulary, '\f', "id name" lines

def tiktoken_line(token, rank):
    return base64.b64encode(token).decode() + f" {rank}\n"


def tiktoken_seeds():
    merges = [b"th", b"he", b" t", b" the", b"in", b"er", "é".encode(), "日".encode()[:2], "日".encode(), b"  "]
    extra = "".join(tiktoken_line(t, 256 + i) for i, t in enumerate(merges))
    specials = "\f" + "\n".join(f"{266 + i} {n}" for i, n in enumerate(["<|endoftext|>", "<|end|>", "<|e"]))
    write("tiktoken", "merges_specials", "\x01" + extra + specials)
    write("tiktoken", "merges_only", "\x01" + extra)
    full = "".join(tiktoken_line(bytes([b]), b) for b in range(256))
    write("tiktoken", "whole_crlf", "\x00" + full.replace("\n", "\r\n") + extra)
    write("tiktoken", "gap", "\x01" + tiktoken_line(b"ab", 300))
    write("tiktoken", "special_inside", "\x01" + extra + "\f5 <|x|>")
    write("tiktoken", "rank_spaces", "\x01" + base64.b64encode(b"ab").decode() + " \u3000+256\u2003\n")


# ---------------------------------------------------------------------------
# encode: selector byte (tokenizer), UTF-8 text; decode: selector, u32 ids

def encode_seeds():
    texts = [
        "Hello, world! It's a test: 3.14 and 1,000,000.",
        "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n</think>",
        "<|endoftext|><|end|><|e|>|><|fim_prefix|>\n\n<|",
        "cafe\u0301 \u1100\u1161\u11a8 \ufb01 \u212b A\u030a \u0dd9\u0dcf",
        "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 \ud55c\uad6d\uc5b4 \u0627\u0644\u0639\u0631\u0628\u064a\u0629",
        "   \t\t\n\n\r\n  x  \u3000\u00a0end",
        "\U0001f600\U0001f44d\U0001f3fd \U0001f468\u200d\U0001f469\u200d\U0001f467",
        "I'LL we've they'RE don't 's",
        "\u2581 the \u2581\u2581 in a",
    ]
    for sel in range(4):
        for i, t in enumerate(texts):
            write("encode", f"t{sel}_{i}", bytes([sel]) + t.encode("utf-8"))


def decode_seeds():
    lists = {
        "ascii": [72, 101, 108, 108, 111],
        "added": [151643, 151644, 100256, 100257, 300, 301],
        "split_utf8": [0xC3, 0xA9, 0xE6, 0x97],
        "past_table": [0xFFFFFFFF, 10**9, 5],
    }
    for sel in range(8):
        for name, ids in lists.items():
            write("decode", f"{name}_{sel}", bytes([sel]) + b"".join(struct.pack("<I", i) for i in ids))


# ---------------------------------------------------------------------------
# fold chunks

def b(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack("<I", len(s)) + s


def chunk(columns, keys, fks, rows, ns="public", table="users", first=1):
    out = b(ns) + b(table) + struct.pack("<q", first) + struct.pack("<I", len(columns))
    for name, typ in columns:
        out += b(name) + b(typ)
    out += struct.pack("<I", len(keys)) + b"".join(struct.pack("<I", k) for k in keys)
    out += struct.pack("<I", len(fks))
    for index, name, table_, column in fks:
        out += struct.pack("<q", index) + b(name) + b(table_) + b(column)
    out += struct.pack("<I", len(rows))
    for row in rows:
        for cell in row:
            out += b"\x00" if cell is None else b"\x01" + b(cell)
    return out


def fold_seeds():
    cols = [("id", "int8"), ("email", "text"), ("org_id", "uuid"), ("bio", "text")]
    rows = [["1", "a@example.com", "123e4567-e89b-12d3-a456-426614174000", "x" * 45],
            ["2", None, "123e4567-e89b-12d3-a456-426614174000", "short"],
            ["1", "b@example.com", None, "x" * 45]]
    fks = [(2, "org_id", "orgs", "id"), (7, "out_of_range", "t", "c"), (-1, "negative", "t", "c")]
    write("fold", "keyed", chunk(cols, [0], fks, rows))
    write("fold", "two_keys", chunk(cols, [0, 3], fks[:1], rows))
    write("fold", "keyless", chunk(cols, [], [], rows, first=-2))
    write("fold", "null_key", chunk(cols, [1], [], rows))
    write("fold", "no_columns", chunk([], [], [], [[]] * 5))
    write("fold", "no_columns_keyed", chunk([], [0], [], [[]] * 3))
    write("fold", "no_rows", chunk(cols, [9], fks, []))
    write("fold", "truncated", chunk(cols, [0], fks, rows)[:-7])
    write("fold", "repeated_key", chunk(cols[:1], [0] * 8, [(0, "self", "users", "id")] * 4, [["v" * 30]] * 4))


# ---------------------------------------------------------------------------
# bf16e4 frames: line 0 the exponent table (16 B), the patch count (u64 at
# 16), cols and rows (u32 at 24, 28), the version (32) and the K-block width
# (u16 at 34); then three lines per 128-column unit (signs and mantissas,
# then the 4-bit codes, low nibbles for columns 0..63), units of a K-block
# row after row; then the patches (row | col << 24 | exponent << 56), sorted
# by block, row and column.

def e4_frame(values, rows, cols, width=0, version=None, table_size=16):
    if version is None:
        version = 2 if width else 1
    table = []
    for v in values:
        e = (v >> 7) & 0xFF
        if e not in table and len(table) < table_size:
            table.append(e)
    units = (cols + 127) // 128
    bu = width // 128 if 0 < width < cols else units
    out = bytearray(64 + rows * units * 192)
    out[0:len(table)] = bytes(table)
    struct.pack_into("<IIBxH", out, 24, cols, rows, version, width)
    patches = []
    for r in range(rows):
        for u in range(units):
            blk = u // bu
            ub = min((blk + 1) * bu, units) - blk * bu
            at = 64 * (1 + 3 * (blk * bu * rows + ub * r + (u - blk * bu)))
            for j in range(min(128, cols - 128 * u)):
                c = 128 * u + j
                v = values[r * cols + c]
                e = (v >> 7) & 0xFF
                out[at + j] = ((v >> 15) << 7) | (v & 0x7F)
                code = table.index(e) if e in table else 0
                if e not in table:
                    patches.append((c // (bu * 128), r, c, e))
                if j < 64:
                    out[at + 128 + j] |= code
                else:
                    out[at + 128 + j - 64] |= code << 4
    patches.sort()
    struct.pack_into("<Q", out, 16, len(patches))
    words = b"".join(struct.pack("<Q", r | (c << 24) | (e << 56)) for _, r, c, e in patches)
    return bytes(out) + words + bytes(-len(words) % 64)


def bf16e4_seeds():
    def values(n, seed):
        x, out = seed, []
        for _ in range(n):
            x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
            out.append(x >> 48)
        return out
    write("bf16e4", "one", e4_frame(values(1, 1), 1, 1))
    write("bf16e4", "rows_130", e4_frame(values(3 * 130, 2), 3, 130))
    write("bf16e4", "patched", e4_frame(values(2 * 200, 3), 2, 200, table_size=4))
    write("bf16e4", "kblock", e4_frame(values(2 * 300, 4), 2, 300, width=128, table_size=8))
    write("bf16e4", "v2_one_block", e4_frame(values(4 * 64, 5), 4, 64, version=2, table_size=2))
    write("bf16e4", "cut", e4_frame(values(2 * 130, 6), 2, 130, table_size=3)[:-8])


# ---------------------------------------------------------------------------
# CELL reads (the cells target's input: data lines, cut bytes and the items
# flag, items, then the trailer words).

def cells_input(data_lines, objects, implied=True, items=None, cut=0):
    """objects: (state, detail, run_base, subs, blocks); subs: (type, rows,
    row_bytes, dims); blocks: (label, data lines before)."""
    words = [1, len(objects)]
    for state, detail, run_base, subs, blocks in objects:
        words += [state, detail, run_base, len(subs), len(blocks)]
        first = 0
        for typ, rows, row_bytes, dims in subs:
            words += [typ, rows, row_bytes, first, len(dims)] + list(dims) + [0] * (4 - len(dims))
            first += rows * -(-row_bytes // 56)
        for label, start in blocks:
            words += [label, start]
    head = bytes([data_lines, cut | (0x80 if implied else 0)])
    if not implied:
        head += bytes([len(items)]) + b"".join(struct.pack("<Q", i) for i in items)
    return head + b"".join(struct.pack("<Q", w) for w in words)


def cells_seeds():
    write("cells", "one_object", cells_input(8, [(1, 0, 0, [(2, 2, 112, [2, 56])], [(3, 0)])]))
    write("cells", "two_blocks", cells_input(16, [(1, 0, 64, [(2, 3, 60, [3, 30])], [(1, 0), (9, 4)])]))
    write("cells", "two_subs", cells_input(20, [(1, 0, 0, [(2, 2, 56, [2, 28]), (3, 1, 200, [50])],
                                                 [(2, 0), (10, 3)])]))
    write("cells", "failed_object", cells_input(4, [(1, 0, 0, [(2, 1, 8, [4])], [(0, 0)]), (2, 7, 0, [], [])]))
    write("cells", "explicit_items", cells_input(8, [(1, 0, 0, [(2, 1, 56, [28])], [(1, 0)]),
                                                     (1, 0, 128, [(2, 1, 56, [28])], [(0, 0)])],
                                                 implied=False, items=[3, 9]))
    write("cells", "groups", cells_input(12, [(1, 0, 0, [(2, 2, 40, [2, 20])], [(1, 0)]),
                                             (1, 0, 256, [(2, 1, 40, [1, 20])], [(0, 0)])]))
    # Read as two row groups of 2 rows (the third byte, the version word's
    # low byte, gives 1 + 1 rows): the last group holds one.
    write("cells", "row_groups", cells_input(12, [(1, 0, 0, [(2, 2, 40, [2, 20])], [(1, 0)]),
                                                 (1, 0, 256, [(2, 1, 40, [1, 20])], [(0, 0)])], cut=0x40))
    write("cells", "cut_data", cells_input(3, [(1, 0, 0, [(2, 2, 56, [2, 28])], [(0, 0)])], cut=17))


# ---------------------------------------------------------------------------
# container logs (the container_log target's input: flags, shard count,
# shard index, chunk cuts, then the log) and the store's files (store_files:
# a selector byte, then the file).

def magic(text):
    return int.from_bytes(text.encode(), "big")


def container(kind, sub=0, gen=1, u16=1, cid=0, payload=b""):
    c = struct.pack("<BBIHQ", kind, sub, gen, u16, cid) + payload
    return c + bytes(64 - len(c))


PAD = container(0, 0, 0, 1, 0)
PAGE = 4096


def log_input(flags, containers, n=1, index=0, cuts=0xFF):
    return bytes([flags, n, index, cuts]) + b"".join(containers)


def grid_log():
    """A grid store: the marker page; a grid header whose page holds its two
    run headers and which names page 3 as where the log goes on; the runs'
    data on page 2; a plain record on page 3."""
    page0 = container(0xE0, 12, 0, 0, magic("KORVELGS")) + PAD * 63
    # Addressed runs (subtype 0x88): dtype 1, layout 2, 8 and 9 cells.
    runs = [container(0xE0, 0x88, 1, 1 | (2 << 8), 100, struct.pack("<QQ", 8, 2 * PAGE)),
            container(0xE0, 0x88, 2, 1 | (2 << 8), 101, struct.pack("<QQ", 9, 2 * PAGE + 64))]
    page1 = container(0xE0, 13, 0, 1, 2, struct.pack("<QQ", 3 * PAGE, magic("KORVELGC"))) + runs[0] + runs[1] + \
        PAD * 61
    page2 = container(0x48, 7, 1) * 3 + bytes(64 * 61)
    page3 = container(0x10, 0, 3, 1, 41) + container(0x10, 0, 1, 1, 100) + bytes(64 * 62)
    return [page0, page1, page2, page3]


def container_log_seeds():
    plain = [container(0x10, 0, 1, 1, i) for i in range(1, 9)] + [container(0x10, 0, 1, 1, 37 * i) for i in range(1, 9)]
    plain += [container(0x10, 0, 2, 1, 3), container(0x01, 0, 3, 1, 4), container(0x20, 0, 1, 1, 77),
              container(0x01, 1, 2, 1, 77), container(0x44, 0, 1, 1, 16, struct.pack("<II", 4, 1)),
              container(0x48, 7, 1), PAD, container(0xE0, 0x80, 1, 1, 50)]
    write("container_log", "plain", log_input(4 | 2, plain))
    write("container_log", "plain_filtered", log_input(0, plain + plain, n=3, index=1))
    write("container_log", "plain_mode1", log_input(8, plain * 8, n=2, index=0, cuts=0x55))
    write("container_log", "ends_early", log_input(4, plain[:3] + [bytes(64)] + plain))
    write("container_log", "grid", log_input(4 | 1, grid_log()))
    write("container_log", "grid_filtered", log_input(1, grid_log(), n=2, index=1, cuts=0x0F))
    tx_run = container(0xE0, 0x08, 1, 1 | (2 << 8), 0, struct.pack("<QQ", 3, 128))
    write("container_log", "tx_run", log_input(5, [tx_run, PAD, bytes(64), container(0x10, 0, 1, 1, 9)]))
    foreign = container(0xE0, 0x88, 1, 40 | (2 << 8), 100, struct.pack("<QQ", 8, 128))
    write("container_log", "foreign", log_input(5, [foreign]))
    # Layout 1: the size at 24, the block count at 60; layout 2 (byte 1 = 2)
    # also a container count at 32 and the payload count at 40.
    head1 = container(0x30, 1, 1, 1, 5, bytes(8) + struct.pack("<Q", 300) + bytes(28) + struct.pack("<I", 1))
    head2 = container(0x30, 2, 1, 1, 6, bytes(8) + struct.pack("<QII", 9000, 2, 0) + struct.pack("<Q", 205) +
                      bytes(12) + struct.pack("<I", 4))
    write("container_log", "objects", log_input(4, [head1, head2]))


def superblock(dirty=0, wm=4096, records=10, highest=9, respill=0, fat=640, coloc=4096):
    return struct.pack("<QIIQQQQQQ", magic("KORVELSB"), 5, dirty, wm, records, highest, respill, fat, coloc)


def plane_file(entries, first_run_page=1, extra_runs=()):
    """Page 0 the version-2 manifest, then one run: its header page, its
    data pages of 32-byte entries (id, offset, gen * 2 + dead, source)."""
    ids = [e[0] for e in entries]
    runs = [(first_run_page, len(entries), 0, ids[0], ids[-1])] + list(extra_runs)
    m = bytearray(PAGE)
    struct.pack_into("<BBBxxxBxQQQQQQQ", m, 0, 0xE1, 6, 1, 2, magic("KORVELP3"), 4, 1 << 20,
                     first_run_page + 2, len(runs), ids[-1], 0)
    for k, (page, n, level, lo, hi) in enumerate(runs):
        struct.pack_into("<QQQQ", m, 64 + 32 * k, page, n | (level << 56), lo, hi)
    h = bytearray(PAGE)
    struct.pack_into("<BBBxxxBxQQQQQ", h, 0, 0xE0, 5, 0, 1, magic("KORVELR2"), len(entries), first_run_page,
                     ids[0], ids[-1])
    data = b"".join(struct.pack("<QQQQ", i, off, gen * 2 + dead, 0) for i, off, gen, dead in entries)
    return bytes(m) + bytes(h) + data


def arith_file(slots, watermark, commit=True, n=1, index=0):
    h = struct.pack("<BBIHQQQQQQQ", 0x91, 0, 1, 1, magic("KORVELA1"), slots, watermark, n, index, slots - 1, 64)
    body = b"".join(container(0x10, 0, 1, 1, s * max(n, 1) + index) for s in range(min(slots, 63)))
    out = h + body + bytes(64 * (slots - min(slots, 63)))
    if commit:
        out += struct.pack("<BBIHQQQQ", 0x90, 0, 1, 1, magic("KORVELAC"), slots, 0, watermark) + bytes(16) + \
            struct.pack("<Q", 64)
    return out + bytes(max(0, PAGE - len(out)))  # page 0 is read whole


def store_files_seeds():
    write("store_files", "superblock", b"\x00" + superblock())
    write("store_files", "superblock_coloc_past", b"\x00" + superblock(dirty=1, wm=64, coloc=128))
    write("store_files", "superblock_foreign", b"\x00" + superblock()[:8] + struct.pack("<I", 4) + superblock()[12:])
    write("store_files", "marker", b"\x01" + container(0xE0, 12, 0, 0, magic("KORVELGS")) + PAD * 3)
    write("store_files", "marker_low_nibble", b"\x05" + container(0xE3, 12, 0, 9, magic("KORVELGS")))
    marker_page = container(0xE0, 12, 0, 0, magic("KORVELGS")) + PAD * 63
    write("store_files", "marker_page", b"\x01" + marker_page + container(0x10, 0, 1, 1, 7))
    write("store_files", "log_unmarked", b"\x01" + container(0x10, 0, 1, 1, 7) * 64 + PAD)
    write("store_files", "blank_page0_data_after", b"\x01" + bytes(PAGE) + container(0x10, 0, 1, 1, 7))
    write("store_files", "blank_page0", b"\x01" + bytes(PAGE) + bytes(64))
    entries = [(i * 3, 4096 + 64 * i, 1 + i % 3, i % 5 == 0) for i in range(1, 40)]
    write("store_files", "plane", b"\x02" + plane_file(entries))
    write("store_files", "plane_runs_past_file", b"\x02" + plane_file(entries[:4], extra_runs=[(7, 900, 1, 1, 10**6)]))
    write("store_files", "arith", b"\x03" + arith_file(5, 8192))
    write("store_files", "arith_partitioned", b"\x03" + arith_file(20, 1 << 16, n=3, index=2))
    write("store_files", "arith_uncommitted", b"\x03" + arith_file(3, 4096, commit=False))


if __name__ == "__main__":
    tokenizer_json_seeds()
    json_seeds()
    tiktoken_seeds()
    encode_seeds()
    decode_seeds()
    fold_seeds()
    bf16e4_seeds()
    cells_seeds()
    container_log_seeds()
    store_files_seeds()
