"""The peer of model_export_read_at/3: numpy.memmap copies of each tensor in
64 MiB ranges from a cold page cache. Prints the copy seconds and the
SHA-256 of every byte copied (hashed outside the timing).

Usage: ingest_models_peer.py PATH:AT:BYTES ...
"""
import hashlib
import os
import sys
import time

import numpy as np

RANGE = 64 << 20
h = hashlib.sha256()
secs = 0.0
for spec in sys.argv[1:]:
    path, at, size = spec.rsplit(":", 2)
    at, size = int(at), int(size)
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    mm = np.memmap(path, dtype=np.uint8, mode="r", offset=at, shape=(size,))
    for start in range(0, size, RANGE):
        t = time.perf_counter()
        chunk = np.array(mm[start : start + RANGE])
        secs += time.perf_counter() - t
        h.update(chunk.tobytes())
    del mm
print(secs, h.hexdigest())
