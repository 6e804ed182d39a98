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


if __name__ == "__main__":
    tokenizer_json_seeds()
    json_seeds()
    tiktoken_seeds()
    encode_seeds()
    decode_seeds()
    fold_seeds()
