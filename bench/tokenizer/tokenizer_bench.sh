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
peer_install node nodejs
peer_install npm npm
peer=$bench_root/bench/tokenizer/tokenizer_peer
if [ ! -d "$peer/node_modules/@anush008/tokenizers" ]; then
  echo "tokenizer_bench: installing the peer" >&2
  (cd "$peer" && npm install --no-audit --no-fund --no-package-lock >&2)
fi
if [ ! -f "$bench_root/fixtures/qwen3_tokenizer.json" ]; then
  "$bench_root/scripts/fetch_fixtures.sh" "$bench_root/fixtures"
fi
exec "$bench_bin" "${bench_args[@]}"
