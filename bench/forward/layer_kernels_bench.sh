#!/usr/bin/env bash
# attention_batched beside PyTorch's scaled_dot_product_attention (CPU, f32,
# the same shapes and thread count), and delta_rule_run beside a plain loop,
# in alternating rounds of ours then the peer; prints each ratio's median
# with its min and max, and "BELOW GOAL" where the median misses the goal
# (decode: at least PyTorch's speed; prefill: at least half of it). Installs
# Debian's python3-torch when it is missing. Never run in CI.
#
# Usage: bench/forward/layer_kernels_bench.sh [path/to/layer_kernels_bench] [rounds]
set -euo pipefail

py=/usr/bin/python3  # Debian's interpreter, where python3-torch installs
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/peer_common.sh"
peer_script_prelude layer_kernels_bench
bin=${1:-$bench_root/build/default/bench/layer_kernels_bench}
rounds=${2:-5}
peer_need python3-torch:torch
peer_temp_dir "${TMPDIR:-/tmp}"
dir=$peer_dir
threads=
# One round: ours, then PyTorch on the thread count ours ran on.
layer_round() {
  local r=$1
  "$bin" --benchmark_format=json >"$dir/ours.$r"
  if [ -z "$threads" ]; then
    threads=$("$py" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(int([b for b in d["benchmarks"] if b["name"].startswith("attention")][0]["threads"]))' "$dir/ours.1")
  fi
  "$py" "$here/layer_kernels_peer.py" "$threads" >"$dir/peer.$r"
}
peer_rounds "$rounds" layer_round
"$py" - "$dir" "$rounds" "$threads" "$bench_root/bench/common" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[-1])
from goal_lines import line
d, rounds, threads = sys.argv[1], int(sys.argv[2]), sys.argv[3]
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
ratios = {c: [] for c in ("decode_1024", "decode_8192", "prefill_512", "delta")}
for r in range(1, rounds + 1):
    ours = {b["name"]: b for b in json.load(open(f"{d}/ours.{r}"))["benchmarks"]}
    for b in ours.values():
        if b.get("error_occurred"):
            sys.exit(f"layer_kernels_bench: {b['name']}: {b['error_message']}")
    peer = dict((l.split()[0], float(l.split()[1])) for l in open(f"{d}/peer.{r}") if l.strip())
    for case in ("decode_1024", "decode_8192", "prefill_512"):
        b = ours["attention/" + case + "/real_time"]
        ratios[case].append(peer[case] / (b["real_time"] * unit[b["time_unit"]]))
    ratios["delta"].append(ours["delta_rule/real_time"]["tokens/s"] / ours["delta_plain_loop/real_time"]["tokens/s"])
print(f"threads: {threads} on both sides; {rounds} rounds, ours then PyTorch in each")
print("PyTorch 1.13's attention has no grouped heads: the peer reads K and V repeated to 32 heads, 4x the bytes ours reads")
goals = {"decode_1024": 1.0, "decode_8192": 1.0, "prefill_512": 0.5, "delta": 0}
names = {"delta": "delta_rule_run tokens/s / plain loop"}
# The figure without a goal first, so that the last line is a goal's.
for case, rs in sorted(ratios.items(), key=lambda kv: goals[kv[0]] != 0):
    line(names.get(case, f"attention {case} speed / torch sdpa"), rs, goals[case])
PY
