#!/usr/bin/env bash
# The pattern count over a belt-resident shard of stored German words beside
# ripgrep (`rg -a -F --count-matches`, goal: at least its bytes per second)
# and GNU grep (`grep -a -F -c`) over the same log bytes cut into one file per
# worker, at three sizes, alternating in rounds (bench/scan/pattern_scan_bench.cpp).
#
# Usage: bench/scan/pattern_scan_bench.sh [path/to/pattern_scan_bench] [benchmark flags, e.g. --rounds=7]
#   PATTERN_SCAN_BENCH_DIR       where the store goes (default /tmp); it must take O_DIRECT.
#   PATTERN_SCAN_BENCH_MILLIONS  three piece counts in millions (default 1,4,16; 32 for the figure of record)
#   PATTERN_SCAN_BENCH_SEAMS     0 leaves out the count over one shard per worker (about half the disk:
#                                the folder takes some 400 MiB per million pieces with it)
# Installs ripgrep when it is missing, and fetches the word list (fixtures/).
# Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude pattern_scan_bench "$@"
peer_install rg ripgrep
"$bench_root/scripts/fetch_fixtures.sh" "$bench_root/fixtures" >/dev/null
PATTERN_SCAN_BENCH_WORDS="$bench_root/fixtures/ngerman" "$bench_bin" "${bench_args[@]}"
