#!/usr/bin/env bash
# Two builds of gemm_kernels_bench, old and new, alternating round by round
# on the layers case (cut layers / whole layers per byte on the engine pool,
# per product and every product), so that a drift of the machine reaches
# both alike: a change to the cut products' kernels or bands is kept only
# when the new build's medians beat the old's here on a quiet machine.
# Each round runs one round of each build (old first on odd rounds, new
# first on even ones) and prints the load average; then, per ratio line,
# each build's median with min..max over the rounds; the last line is the
# every-product medians of both and their quotient. Never run in CI.
#
# Usage: bench/forward/layers_ab.sh OLD_BINARY NEW_BINARY [ROUNDS]   (default 5;
# about 20 s a round and build; the caller is pinned to CPUs 7-14 as the
# layers figures of the issue notes were taken)
set -euo pipefail
[ -n "${CI:-}" ] && exit 0
old=${1:?old binary}
new=${2:?new binary}
rounds=${3:-5}
case "$rounds" in '' | *[!0-9]*) echo "rounds: a whole number, not '$rounds'" >&2; exit 2 ;; esac
for b in "$old" "$new"; do [ -x "$b" ] || { echo "not an executable: $b" >&2; exit 2; }; done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() {  # build tag
  taskset -c 7-14 "$1" --benchmark_filter='BM_Layers/[01]/-?[0-9]/0' --rounds=1 2>/dev/null |
    awk -v tag="$2" '/^cut layers \/ whole layers per byte, / {
      line = $0; sub(/^cut layers \/ whole layers per byte, /, "", line)
      name = line; sub(/ +[0-9.]+ \[.*$/, "", name)
      split(line, f, " \\[")
      n = split(f[1], w, " "); print tag "\t" name "\t" w[n] }' >>"$out/ratios"
}
for ((i = 1; i <= rounds; i++)); do
  echo "round $i of $rounds: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if ((i % 2)); then run "$old" old; run "$new" new; else run "$new" new; run "$old" old; fi
done
awk -F'\t' '
  { v[$1 "\t" $2] = v[$1 "\t" $2] " " $3; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
  function stats(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    med = k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    return sprintf("%.3f [%.3f .. %.3f]", med, a[1], a[k])
  }
  END {
    for (i = 1; i <= n; i++) {
      s_old = stats(v["old\t" order[i]]); m_old = med
      s_new = stats(v["new\t" order[i]]); m_new = med
      printf "%-16s old %s   new %s\n", order[i], s_old, s_new
      if (order[i] == "every product") { e_old = m_old; e_new = m_new }
    }
    printf "every product, cut / whole per byte: old %.3f, new %.3f, new / old %.3f (goal: new / old > 1 on a quiet machine)\n",
      e_old, e_new, (e_old > 0 ? e_new / e_old : 0)
  }' "$out/ratios"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
