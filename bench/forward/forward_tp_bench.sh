#!/usr/bin/env bash
# Forward sessions across two tensor-parallel ranks and prefix sessions, on
# forward_bench.sh's qwen3-shaped model of random bf16 weights (about 0.6 B
# parameters, tied), written here as safetensors + config.json:
#   - decode tokens/s through the host route (two ranks in one VM over the
#     weights stored cut, every exchange through fwd_resume/4) beside one rank
#     at the same pool width, the tokens checked equal;
#   - decode tokens/s through windows between two rank sessions in one VM
#     (side by side over its one pool, links armed over the tests' user-space
#     record layer) beside one rank, and the session's "tp: window" time per
#     exchange beside tp_exchange_all/5 over the same links
#     (forward_tp_window_bench.exs);
#   - prefix sessions: BRANCHES branches of one PREFIX_LEN-token prompt, one
#     continuation token each, through fwd_snapshot/2 and
#     fwd_session_from_prefixes/3, beside PyTorch 1.13 (the same file, the
#     same threads) continuing the same branches from one K/V cache it copies
#     per branch; the resident memory each prefix session adds beside one
#     token's cache (the model has no recurrent state).
# Three sizes (FORWARD_TP_BENCH_PREFILLS, default prompts of 32, 128 and 256
# tokens), each with a prefix eight times its prompt: at 2048 prefix tokens
# PyTorch f32 peaks under 5 GiB and ours under 3 GiB; a prefix of 4096 would
# take PyTorch's scores alone to 2 GiB a layer.
# Rounds alternate ours then PyTorch; a round counts only with equal tokens.
# Installs Debian's python3-torch when it is missing (never with --quick:
# a missing peer prints n/a). Never run in CI.
#
# On a kernel without TLS the armed links come from the tests' record layer
# library (Dravik.TpTestNative, built in build/default, compiled only under
# MIX_ENV=test), whose link table install_tp_entry/2 takes; without that
# library the window lines print n/a.
#
# Usage: bench/forward/forward_tp_bench.sh [--quick] [rounds]
set -euo pipefail

. "$(dirname "$0")/forward_common.sh"
forward_prelude forward_tp_bench "$@"
if [ "$quick" = 1 ]; then
  peer_list FORWARD_TP_BENCH_PREFILLS 8,16,32
else
  peer_list FORWARD_TP_BENCH_PREFILLS 32,128,256
fi
decode=$((quick ? 16 : 64)) branches=16
forward_torch
peer_temp_dir "${TMPDIR:-/tmp}"
dir=$peer_dir
forward_model "$dir"
have_window=1
[ -f "$root/build/default/dravik/libdravik_tp_test.so" ] || have_window=0
# One round: ours on one VM, the window route between two ranks in one VM, then
# PyTorch on our thread count.
forward_tp_round() {
  local r=$1
  (cd "$root/elixir" && LC_ALL=C.UTF-8 mix run "$here/forward_tp_bench.exs" "$dir/model" "$prefill" "$decode" \
    "$prefix" "$branches") | grep -E '^[a-z_]+ ' >"$run/ours.$r"
  threads=$(awk '$1 == "threads" {print $2}' "$run/ours.$r")
  if [ "$have_window" = 1 ]; then
    (cd "$root/elixir" && LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/forward_tp_window_bench.exs" "$dir/model" \
      "$prefill" "$decode") | grep -E '^[a-z_]+ ' >"$run/window.$r"
  fi
  if [ "$have_torch" = 1 ]; then
    "$py" "$here/forward_peer.py" "$dir/model" "$threads" "$prefix" "$branches" branches >"$run/peer.$r"
  fi
}
for prefill in "${peer_sizes[@]}"; do
  prefix=$((8 * prefill))
  run="$dir/p$prefill"
  mkdir -p "$run"
  echo "== a prompt of $prefill tokens, $decode decoded; prefix sessions over $prefix tokens"
  peer_rounds "$rounds" forward_tp_round
  python3 - "$run" "$rounds" "$decode" "$branches" "$have_torch" "$have_window" "$root/bench/common" <<'PY'
import statistics, sys
sys.path.insert(0, sys.argv[-1])
from goal_lines import read, line
d, rounds, decode, branches, torch_here = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
window_here = sys.argv[6] == "1"
host, prefix, memory, window, exchange = [], [], [], [], []
counted_host = counted_prefix = counted_window = 0
for r in range(1, rounds + 1):
    o = read(f"{d}/ours.{r}")
    if window_here:
        w = read(f"{d}/window.{r}")
        if w["window_tokens"] == w["one_tokens"] and w["window_tokens_equal"] == "true":
            counted_window += 1
            window.append(float(w["one_decode_s"]) / float(w["window_decode_s"]))
            exchange.append(float(w["window_exchange_ns"]) / float(w["link_exchange_ns"]))
        else:
            print(f"round {r}: the window route's tokens differ from one rank's; not counted")
    memory.append(int(o["branch_rss_bytes"]) / int(o["token_cache_bytes"]))
    if o["host_tokens"] == o["one_tokens"]:
        counted_host += 1
        host.append(float(o["one_decode_s"]) / float(o["host_decode_s"]))
    else:
        print(f"round {r}: the host route's tokens differ from one rank's; not counted")
    if not torch_here:
        continue
    p = read(f"{d}/peer.{r}")
    if p["branch_tokens"] != o["branch_tokens"]:
        print(f"round {r}: the branch tokens differ (ours {o['branch_tokens'][:60]}..., PyTorch {p['branch_tokens'][:60]}...); not counted")
        continue
    counted_prefix += 1
    prefix.append(float(p["branches_s"]) / float(o["branches_s"]))
o = read(f"{d}/ours.1")
print(f"threads: {o['threads']}; {rounds} rounds; host route tokens equal in {counted_host}, window route in {counted_window}, branch tokens equal in {counted_prefix}")
print(f"one rank: decode {(decode - 1) / float(o['one_decode_s']):.2f} tokens/s; host route on 2 ranks: {(decode - 1) / float(o['host_decode_s']):.2f} tokens/s")
if window_here:
    w = read(f"{d}/window.1")
    t = w["window_threads"].split()
    print(f"windows between 2 ranks in one VM (one pool of {t[0]} threads): decode {(decode - 1) / float(w['window_decode_s']):.2f} tokens/s, "
          f"one rank {(decode - 1) / float(w['one_decode_s']):.2f}; tp: window {int(w['window_exchange_ns']) / 1e3:.1f} us per exchange "
          f"over {w['window_exchanges']}, tp_exchange_all/5 {int(w['link_exchange_ns']) / 1e3:.1f} us")
print(f"prefix: {branches} branches in {o['branches_s']} s; each prefix session adds {int(o['branch_rss_bytes']) / 1e3:.1f} kB resident, one token's cache is {int(o['token_cache_bytes']) / 1e3:.1f} kB")
peak = f"; PyTorch f32 {int(read(f'{d}/peer.1')['peak_rss_kb']) / 2**20:.2f} GiB" if torch_here else ""
print(f"peak resident memory: ours {int(o['peak_rss_kb']) / 2**20:.2f} GiB{peak}")
line("host route decode tokens/s / one rank", host, 0.95)
line("windows between 2 ranks in one VM (user-space record layer) decode tokens/s / one rank", window, 0.85)
line("tp: window per exchange / tp_exchange_all/5 over the same links", exchange, 1.2, below=True)
line("prefix branches speed / PyTorch f32 copying the cache", prefix, 10.0)
# A negative reading means the process gave back more than the sessions took
# (the allocator trimming the prefill's scratch): no figure, not a pass.
if any(m < 0 for m in memory):
    print("resident memory readings: " + ", ".join(f"{m:.2f}" for m in memory) + " (negative: below the process's own noise)")
    memory = []
line("resident memory per prefix session / one token's cache", memory, 1.0, below=True)
PY
done
