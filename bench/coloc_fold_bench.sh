#!/usr/bin/env bash
# The adjacency fold's pack reads beside fio's sequential direct reads of the
# same pack, in alternating rounds (bench/coloc_fold_bench.cpp); the ratio
# lines compare against the goal of 0.8x fio. The pack build's time and the
# other kernels' times are printed beside.
#
# Usage: bench/coloc_fold_bench.sh [--quick] [path/to/coloc_fold_bench]
#   --quick: 1M edges, one round.
#   COLOC_FOLD_SIZES, COLOC_FOLD_ROUNDS, COLOC_FOLD_DIR: see the program.
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

if [ "${1:-}" = "--quick" ]; then
  shift
  export COLOC_FOLD_SIZES=1000000 COLOC_FOLD_ROUNDS=1
fi
. "$(dirname "$0")/peer_common.sh"
peer_prelude coloc_fold_bench "$@"
peer_install fio fio
"$bench_bin" "${bench_args[@]}"
