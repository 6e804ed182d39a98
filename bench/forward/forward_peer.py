# The peer of bench/forward/forward_bench.sh: the same qwen3 file in PyTorch, eager,
# with a K/V cache, greedy decoding; weights widened to f32 (the arithmetic
# the session runs) or kept in bf16 with "bf16". Prints the seconds of the
# prefill, the seconds of the decode steps, the tokens and the peak resident
# memory.
#
# With "branches" (bench/forward/forward_tp_bench.sh) PREFILL is a prompt run once
# and DECODE a number of branches, each continued by one token from its own
# copy of the prompt's K/V cache; it prints the seconds of the branches and
# their tokens.
#
# Usage: forward_peer.py DIR THREADS PREFILL DECODE [bf16 | branches]
import json, resource, struct, sys, time
import torch

d, threads, prefill, decode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
mode = sys.argv[5] if len(sys.argv) > 5 else ""
dtype = torch.bfloat16 if mode == "bf16" else torch.float32
torch.set_num_threads(threads)
cfg = json.load(open(f"{d}/config.json"))
# One copy of the file; each tensor is a view of it until it is widened.
raw = bytearray(open(f"{d}/model.safetensors", "rb").read())
n = struct.unpack("<Q", raw[:8])[0]
header = json.loads(bytes(raw[8:8 + n]))
base = 8 + n
W = {}
for name, t in header.items():
    a, b = t["data_offsets"]
    view = torch.frombuffer(raw, dtype=torch.bfloat16, count=(b - a) // 2, offset=base + a).reshape(t["shape"])
    W[name] = view.to(dtype) if dtype != torch.bfloat16 else view.clone()
del raw
H, L, NH, KV, HD = cfg["hidden_size"], cfg["num_hidden_layers"], cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
eps, theta = cfg["rms_norm_eps"], cfg["rope_theta"]

def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w

inv = 1.0 / (theta ** (torch.arange(0, HD, 2, dtype=torch.float32) / HD))

def rope(x, pos):
    f = torch.outer(pos.float(), inv)
    c, s = torch.cat([f.cos(), f.cos()], -1).to(x.dtype), torch.cat([f.sin(), f.sin()], -1).to(x.dtype)
    a, b = x[..., : HD // 2], x[..., HD // 2:]
    return x * c + torch.cat([-b, a], -1) * s

cache = [[None, None] for _ in range(L)]

@torch.no_grad()
def step(tokens, start):
    x = W["model.embed_tokens.weight"][tokens]
    T = x.shape[0]
    pos = torch.arange(start, start + T)
    for l in range(L):
        p = f"model.layers.{l}."
        xn = rms(x, W[p + "input_layernorm.weight"])
        q = (xn @ W[p + "self_attn.q_proj.weight"].T).view(T, NH, HD)
        k = (xn @ W[p + "self_attn.k_proj.weight"].T).view(T, KV, HD)
        v = (xn @ W[p + "self_attn.v_proj.weight"].T).view(T, KV, HD)
        q = rope(rms(q, W[p + "self_attn.q_norm.weight"]).transpose(0, 1), pos)
        k = rope(rms(k, W[p + "self_attn.k_norm.weight"]).transpose(0, 1), pos)
        v = v.transpose(0, 1)
        if cache[l][0] is not None:
            k = torch.cat([cache[l][0], k], 1)
            v = torch.cat([cache[l][1], v], 1)
        cache[l] = [k, v]
        rep = NH // KV
        kk, vv = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        s = (q @ kk.transpose(1, 2)) / (HD ** 0.5)
        S = kk.shape[1]
        mask = torch.arange(S)[None, :] > (pos[:, None])
        s = s.masked_fill(mask, float("-inf"))
        o = (torch.softmax(s.float(), -1).to(x.dtype) @ vv).transpose(0, 1).reshape(T, NH * HD)
        x = x + o @ W[p + "self_attn.o_proj.weight"].T
        xm = rms(x, W[p + "post_attention_layernorm.weight"])
        g = xm @ W[p + "mlp.gate_proj.weight"].T
        u = xm @ W[p + "mlp.up_proj.weight"].T
        x = x + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].T
    last = rms(x[-1:], W["model.norm.weight"])
    return int(torch.argmax((last @ W["model.embed_tokens.weight"].T).float()[0]))

prompt = torch.tensor([(i * 7919 + 13) % cfg["vocab_size"] for i in range(prefill)])
if mode == "branches":
    step(prompt, 0)
    saved = [[k, v] for k, v in cache]
    t0 = time.perf_counter()
    out = []
    for b in range(decode):
        cache[:] = [[k.clone(), v.clone()] for k, v in saved]
        out.append(step(torch.tensor([(b * 7 + 3) % cfg["vocab_size"]]), prefill))
    print("branches_s", time.perf_counter() - t0)
    print("branch_tokens", " ".join(map(str, out)))
    print("peak_rss_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    sys.exit(0)
t0 = time.perf_counter()
tok = step(prompt, 0)
t1 = time.perf_counter()
out = [tok]
for i in range(decode - 1):
    tok = step(torch.tensor([tok]), prefill + i)
    out.append(tok)
t2 = time.perf_counter()
print("prefill_s", t1 - t0)
print("decode_s", t2 - t1)
print("tokens", " ".join(map(str, out)))
print("peak_rss_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
