#!/usr/bin/env bash
# The case-insensitive text scan over a log of German words beside ripgrep
# (`rg -a -i -F -c -j1`, goal: at least its bytes per second) and GNU grep
# (`grep -a -i -F -c`) over the same log file, one thread each, at three
# sizes, alternating in rounds (bench/scan/text_scan_bench.cpp).
#
# Usage: bench/scan/text_scan_bench.sh [path/to/text_scan_bench] [benchmark flags, e.g. --rounds=7]
#   TEXT_SCAN_BENCH_DIR       where the store goes (default /tmp); it must take O_DIRECT.
#   TEXT_SCAN_BENCH_MILLIONS  three container counts in millions (default 1,2,4)
# Installs ripgrep when it is missing, and fetches the word list (fixtures/).
# Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude text_scan_bench "$@"
peer_install rg ripgrep
"$bench_root/scripts/fetch_fixtures.sh" "$bench_root/fixtures" >/dev/null
TEXT_SCAN_BENCH_WORDS="$bench_root/fixtures/ngerman" "$bench_bin" "${bench_args[@]}"
