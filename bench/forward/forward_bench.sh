#!/usr/bin/env bash
# fwd_run/5 beside PyTorch on a qwen3-shaped model of random bf16 weights
# (hidden 1024, 28 layers, 16 heads over 8 KV heads of 128, intermediate 3072,
# vocabulary 151,936, tied: about 0.6 B parameters) written here as
# safetensors + config.json: prefills of 128, 512 and 2048 tokens
# (FORWARD_BENCH_PREFILLS), each followed by 128 greedy tokens, at the pool's
# full width, in alternating rounds of ours then PyTorch 1.13 (the
# same file, weights widened to f32, set_num_threads = the pool width, eager
# with a K/V cache). A round counts only when both sides decode the same
# tokens. The decode limit is a multi-threaded read sweep's bandwidth in the
# same run over the weight bytes one token reads. A bf16-weight PyTorch run
# is printed beside, and each side's peak resident memory. Installs Debian's
# python3-torch when it is missing (never with --quick: a missing peer
# prints n/a). Never run in CI.
#
# --quick: the quick model, prompts of 16, 32 and 64, 16 tokens. --large:
# about 1.7 B parameters (hidden 2048, intermediate 6144, the rest as
# above), prompts of 128, 512 and 1024, 32 tokens (FORWARD_BENCH_DECODE),
# one round; see forward_common.sh for its memory. --short: the 0.6 B model
# in a few minutes, for the decode rows on a quiet machine: one prompt of 32
# tokens, then 64 greedy tokens of ours a round (3 rounds); PyTorch f32
# follows in each round on its first 16 of them (FORWARD_BENCH_PEER_DECODE),
# which must be ours' first 16, and its bf16 run is left out (one PyTorch f32
# token takes from a fraction of a second on a quiet machine to ten under
# load).
#
# Usage: bench/forward/forward_bench.sh [--quick | --large | --short] [rounds]
set -euo pipefail

. "$(dirname "$0")/forward_common.sh"
short=0
if [ "${1:-}" = "--short" ]; then
  short=1
  shift
fi
forward_prelude forward_bench "$@"
if [ "$short" = 1 ] && [ "$quick$large" != 00 ]; then
  echo "forward_bench: --short runs the 0.6 B model; it takes neither --quick nor --large" >&2
  exit 1
fi
if [ "$short" = 1 ]; then
  peer_list FORWARD_BENCH_PREFILLS 32
  decode=${FORWARD_BENCH_DECODE:-64}
  peer_decode=${FORWARD_BENCH_PEER_DECODE:-16}
  [[ $peer_decode =~ ^[0-9]+$ ]] && [ "$peer_decode" -ge 2 ] && [ "$peer_decode" -le "$decode" ] || {
    echo "forward_bench: FORWARD_BENCH_PEER_DECODE must be a whole number from 2 to $decode, not '$peer_decode'" >&2
    exit 1
  }
elif [ "$quick" = 1 ]; then
  peer_list FORWARD_BENCH_PREFILLS 16,32,64
  decode=${FORWARD_BENCH_DECODE:-16}
elif [ "$large" = 1 ]; then
  peer_list FORWARD_BENCH_PREFILLS 128,512,1024
  decode=${FORWARD_BENCH_DECODE:-32}
else
  peer_list FORWARD_BENCH_PREFILLS 128,512,2048
  decode=${FORWARD_BENCH_DECODE:-128}
fi
[ "$short" = 1 ] || peer_decode=$decode
forward_torch
peer_temp_dir "${FORWARD_BENCH_DIR:-${TMPDIR:-/tmp}}"
dir=$peer_dir
forward_model "$dir"
gcc -O2 -pthread -o "$dir/read_sweep" "$here/read_sweep.c"
# One round: ours, the read sweep over the bytes a token reads, then
# PyTorch, each on our thread count, so every ratio is of one round.
forward_round() {
  local r=$1
  (cd "$root/elixir" && LC_ALL=C.UTF-8 mix run "$here/forward_bench.exs" "$dir/model" "$prefill" "$decode") \
    | grep -E '^(prefill_s|decode_s|tokens|threads|token_bytes|peak_rss_kb) ' >"$run/ours.$r"
  threads=$(awk '$1 == "threads" {print $2}' "$run/ours.$r")
  local bytes
  bytes=$(awk '$1 == "token_bytes" {print $2}' "$run/ours.$r")
  "$dir/read_sweep" "$threads" "$((bytes < 1073741824 ? 1073741824 : bytes))" >"$run/sweep.$r"
  if [ "$have_torch" = 1 ]; then
    "$py" "$here/forward_peer.py" "$dir/model" "$threads" "$prefill" "$peer_decode" >"$run/peer.$r"
  fi
}
for prefill in "${peer_sizes[@]}"; do
  run="$dir/p$prefill"
  mkdir -p "$run"
  echo "== a prompt of $prefill tokens, then $decode greedy tokens"
  peer_rounds "$rounds" forward_round
  if [ "$have_torch" = 1 ] && [ "$short" = 0 ]; then
    "$py" "$here/forward_peer.py" "$dir/model" "$threads" "$prefill" "$decode" bf16 >"$run/peer_bf16"
  fi
  python3 - "$run" "$rounds" "$prefill" "$decode" "$have_torch" "$peer_decode" "$root/bench/common" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[-1])
from goal_lines import read, line
d, rounds, prefill, decode, torch_here = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
peer_decode = int(sys.argv[6])
sweeps = [float(open(f"{d}/sweep.{r}").read()) for r in range(1, rounds + 1)]
sweep = statistics.median(sweeps)
ratios = {"decode": [], "limit": [], "prefill": []}
counted = 0
for r in range(1, rounds + 1):
    o = read(f"{d}/ours.{r}")
    dec = (decode - 1) / float(o["decode_s"])
    limit = sweeps[r - 1] * 1e9 / int(o["token_bytes"])
    ratios["limit"].append(dec / limit)
    if not torch_here or not os.path.exists(f"{d}/peer.{r}"):
        continue
    p = read(f"{d}/peer.{r}")
    # PyTorch's tokens against as many of ours (all of them but with --short).
    mine = " ".join(o["tokens"].split()[:peer_decode])
    if p["tokens"] != mine:
        print(f"round {r}: the tokens differ (ours {mine[:60]}..., PyTorch {p['tokens'][:60]}...); not counted")
        continue
    counted += 1
    ratios["decode"].append(dec / ((peer_decode - 1) / float(p["decode_s"])))
    ratios["prefill"].append(float(p["prefill_s"]) / float(o["prefill_s"]))
o = read(f"{d}/ours.1")
peer_rounds = sum(os.path.exists(f"{d}/peer.{r}") for r in range(1, rounds + 1))
print(f"threads: {o['threads']} on both sides; {rounds} rounds of ours, each followed by the read sweep; {peer_rounds} of PyTorch "
      f"({peer_decode} tokens); {counted} with equal tokens")
print(f"read sweep {sweep:.1f} GB/s [{min(sweeps):.1f} .. {max(sweeps):.1f}]; a token reads {int(o['token_bytes']) / 1e6:.1f} MB of weights")
def med(key, rows):
    v = [float(x[key]) for x in rows if key in x]
    return f"{statistics.median(v):.3f} [{min(v):.3f} .. {max(v):.3f}]" if v else "n/a"
ours = [read(f"{d}/ours.{r}") for r in range(1, rounds + 1)]
print(f"ours: prefill s {med('prefill_s', ours)}; decode s {med('decode_s', ours)}")
rates = [(decode - 1) / float(x["decode_s"]) for x in ours]
print(f"ours: decode tokens/s {statistics.median(rates):.2f} [{min(rates):.2f} .. {max(rates):.2f}]; "
      f"the read-sweep limit {sweep * 1e9 / int(o['token_bytes']):.2f} tokens/s")
def gib(rows):
    v = [int(x["peak_rss_kb"]) for x in rows if "peak_rss_kb" in x]
    return f"{max(v) / 1048576:.2f} GiB" if v else "n/a"
peers = [read(f"{d}/peer.{r}") for r in range(1, rounds + 1) if os.path.exists(f"{d}/peer.{r}")] if torch_here else []
if torch_here:
    print(f"PyTorch f32: prefill s {med('prefill_s', peers)}; decode s {med('decode_s', peers)}")
if torch_here and not os.path.exists(f"{d}/peer_bf16"):
    print(f"peak resident memory: ours {gib(ours)} (the VM, the file read whole), PyTorch f32 {gib(peers)}; "
          "no bf16 run")
elif torch_here:
    b = read(f"{d}/peer_bf16")
    print(f"PyTorch with bf16 weights: prefill {b['prefill_s']} s, decode {(decode - 1) / float(b['decode_s']):.2f} tokens/s"
          + ("" if b.get("tokens") == o["tokens"] else " (its tokens differ from ours: bf16 arithmetic)"))
    print(f"peak resident memory: ours {gib(ours)} (the VM, the file read whole), PyTorch f32 {gib(peers)}, "
          f"PyTorch bf16 {gib([b])}")
else:
    print(f"peak resident memory: ours {gib(ours)} (the VM, the file read whole)")
print(f"load average {open('/proc/loadavg').read().split()[0]} (not a quiet machine when above 1)")
line("decode tokens/s / PyTorch f32", ratios["decode"], 1.5)
line("prefill speed / PyTorch f32", ratios["prefill"], 1.0)
line("decode tokens/s / read-sweep limit", ratios["limit"], 0.7)
PY
done
