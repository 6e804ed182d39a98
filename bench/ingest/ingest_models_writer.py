"""Writes a safetensors model of about MiB mebibytes into DIR: two files,
BF16 tensors of up to 64 MiB of random bytes (each tensor's first bytes are
its index, so no two tensors hold the same content).

Usage: ingest_models_writer.py DIR MIB
"""
import json
import os
import struct
import sys

out, mib = sys.argv[1], int(sys.argv[2])
block = os.urandom(1 << 20)
total = mib << 20
sizes = []
while total > 0:
    n = min(64 << 20, total)
    sizes.append(n)
    total -= n
half = (len(sizes) + 1) // 2
index = 0
for f, part in enumerate([sizes[:half], sizes[half:]]):
    if not part:
        continue
    header, off = {}, 0
    for n in part:
        header[f"blk.{index}.weight"] = {"dtype": "BF16", "shape": [n // 2048, 1024], "data_offsets": [off, off + n]}
        off += n
        index += 1
    text = json.dumps(header).encode()
    with open(os.path.join(out, f"model-{f + 1:05d}-of-00002.safetensors"), "wb") as fh:
        fh.write(struct.pack("<Q", len(text)) + text)
        first = index - len(part)
        for k, n in enumerate(part):
            body = bytearray(block * (n >> 20) + block[: n & ((1 << 20) - 1)])
            body[:8] = struct.pack("<Q", first + k)
            fh.write(body)
