#!/usr/bin/env bash
# attention_batched beside PyTorch's scaled_dot_product_attention (CPU, f32,
# the same shapes and thread count), and delta_rule_run beside a plain loop,
# in one run; prints the ratios. Installs Debian's python3-torch when it is
# missing. Never run in CI.
#
# Usage: bench/layer_kernels_bench.sh [path/to/layer_kernels_bench]
set -euo pipefail

py=/usr/bin/python3  # Debian's interpreter, where python3-torch installs
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/default/bench/layer_kernels_bench}
if ! "$py" -c 'import torch' 2>/dev/null; then
  echo "layer_kernels_bench: installing python3-torch" >&2
  apt-get install -y -qq python3-torch >&2
fi
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >"$ours"
threads=$("$py" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(int([b for b in d["benchmarks"] if b["name"].startswith("attention")][0]["threads"]))' "$ours")
peer=$("$py" "$here/layer_kernels_peer.py" "$threads")
"$py" - "$ours" "$threads" <<PY
import json, sys
d = json.load(open(sys.argv[1]))
peer = dict((l.split()[0], float(l.split()[1])) for l in """$peer""".strip().splitlines())
med = {b["run_name"]: b for b in d["benchmarks"] if b.get("aggregate_name") == "median"}
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
print(f"threads: {sys.argv[2]}")
for case in ("decode_1024", "decode_8192", "prefill_512"):
    b = med["attention/" + case + "/real_time"]
    ours = b["real_time"] * unit[b["time_unit"]]
    print(f"attention {case}: ours {ours*1e3:.3f} ms, torch sdpa {peer[case]*1e3:.3f} ms, speed ratio (torch time / ours) {peer[case]/ours:.2f}")
rule = med["delta_rule/real_time"]["tokens/s"]
plain = med["delta_plain_loop/real_time"]["tokens/s"]
print(f"delta_rule_run: {rule:.0f} tokens/s, plain loop {plain:.0f} tokens/s, ratio {rule/plain:.2f}")
PY
