# Writes a qwen3-shaped model of random bf16 weights as config.json +
# model.safetensors into a folder: weights of magnitude 2^-7 .. 2^-4 with
# random signs (fast: random bytes whose high byte is mapped into a few
# exponents), every norm weight 1.0, the head tied to the embeddings.
#
# Usage: forward_model_writer.py DIR HIDDEN LAYERS HEADS KV_HEADS HEAD_DIM INTERMEDIATE VOCAB
import json, os, struct, sys

d = sys.argv[1]
H, L, NH, KV, HD, I, V = (int(x) for x in sys.argv[2:9])
config = {"model_type": "qwen3", "hidden_act": "silu", "hidden_size": H, "num_hidden_layers": L,
          "num_attention_heads": NH, "num_key_value_heads": KV, "head_dim": HD, "rms_norm_eps": 1e-6,
          "rope_theta": 1000000, "intermediate_size": I, "vocab_size": V, "tie_word_embeddings": True}
hi = bytes([0x3C, 0x3D, 0xBC, 0xBD][b % 4] for b in range(256))

def weight(rows, cols):
    b = bytearray(os.urandom(2 * rows * cols))
    b[1::2] = bytes(b[1::2]).translate(hi)
    return bytes(b)

def ones(n):
    return b"\x80\x3f" * n

tensors = [("model.embed_tokens.weight", [V, H], lambda: weight(V, H)), ("model.norm.weight", [H], lambda: ones(H))]
for l in range(L):
    p = f"model.layers.{l}."
    tensors += [
        (p + "input_layernorm.weight", [H], lambda: ones(H)),
        (p + "post_attention_layernorm.weight", [H], lambda: ones(H)),
        (p + "self_attn.q_norm.weight", [HD], lambda: ones(HD)),
        (p + "self_attn.k_norm.weight", [HD], lambda: ones(HD)),
        (p + "self_attn.q_proj.weight", [NH * HD, H], lambda: weight(NH * HD, H)),
        (p + "self_attn.k_proj.weight", [KV * HD, H], lambda: weight(KV * HD, H)),
        (p + "self_attn.v_proj.weight", [KV * HD, H], lambda: weight(KV * HD, H)),
        (p + "self_attn.o_proj.weight", [H, NH * HD], lambda: weight(H, NH * HD)),
        (p + "mlp.gate_proj.weight", [I, H], lambda: weight(I, H)),
        (p + "mlp.up_proj.weight", [I, H], lambda: weight(I, H)),
        (p + "mlp.down_proj.weight", [H, I], lambda: weight(H, I)),
    ]
header, at = {}, 0
for name, shape, _ in tensors:
    n = 2
    for s in shape:
        n *= s
    header[name] = {"dtype": "BF16", "shape": shape, "data_offsets": [at, at + n]}
    at += n
text = json.dumps(header, separators=(",", ":")).encode()
text += b" " * ((8 - len(text) % 8) % 8)
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "config.json"), "w") as f:
    json.dump(config, f)
with open(os.path.join(d, "model.safetensors"), "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text)
    for _, _, make in tensors:
        f.write(make())
