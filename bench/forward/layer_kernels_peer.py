# PyTorch's scaled_dot_product_attention on CPU, f32, on the shapes of
# layer_kernels_bench's attention cases; prints "name seconds" per case.
import sys
import time

import torch

threads = int(sys.argv[1])
F = torch.nn.functional
if hasattr(F, "scaled_dot_product_attention"):
    def sdpa(q, k, v, causal):
        return F.scaled_dot_product_attention(q, k, v, is_causal=causal)
else:
    # Debian's PyTorch 1.13 has the same kernel under its earlier name.
    def sdpa(q, k, v, causal):
        return F._scaled_dot_product_attention(q, k, v, None, 0.0, False, causal)[0]
torch.set_num_threads(threads)
H, Z, D = 32, 8, 128
cases = [("decode_1024", 1, 1024), ("decode_8192", 1, 8192), ("prefill_512", 512, 512)]
for name, q_rows, kv in cases:
    q = torch.rand(1, H, q_rows, D) * 2 - 1
    k = torch.rand(1, Z, kv, D) * 2 - 1
    v = torch.rand(1, Z, kv, D) * 2 - 1
    # Grouped heads: each kv head serves H / Z query heads, as in our kernel.
    k = k.repeat_interleave(H // Z, dim=1)
    v = v.repeat_interleave(H // Z, dim=1)
    # A prefill is causal; one row at the end of the cache sees every position.
    causal = q_rows == kv
    with torch.no_grad():
        for _ in range(3):
            sdpa(q, k, v, causal)
        times = []
        for _ in range(15):
            t0 = time.perf_counter()
            sdpa(q, k, v, causal)
            times.append(time.perf_counter() - t0)
    times.sort()
    print(name, times[len(times) // 2])
