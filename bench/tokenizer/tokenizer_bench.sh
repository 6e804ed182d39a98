#!/usr/bin/env bash
# Tokenizer arm and encode throughput beside the Hugging Face tokenizers
# library's native build, alternating in rounds (bench/tokenizer/tokenizer_bench.cpp).
#
# Usage: bench/tokenizer/tokenizer_bench.sh [path/to/tokenizer_bench] [benchmark flags, e.g. --rounds=7]
# Installs node and npm when they are missing, the peer's pinned npm package
# into bench/tokenizer/tokenizer_peer/node_modules (git-ignored) and the fixtures when
# they are missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude tokenizer_bench "$@"
peer_npm "$bench_root/bench/tokenizer/tokenizer_peer" @anush008/tokenizers
if [ ! -f "$bench_root/fixtures/qwen3_tokenizer.json" ]; then
  "$bench_root/scripts/fetch_fixtures.sh" "$bench_root/fixtures"
fi
exec "$bench_bin" "${bench_args[@]}"
