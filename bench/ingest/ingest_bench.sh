#!/usr/bin/env bash
# The ingest benchmark: edge lists in (bench/ingest/ingest_edges_bench.sh), then
# models in (bench/ingest/ingest_models_bench.sh), then embeddings texts in
# (bench/ingest/ingest_embeddings_bench.sh), each against its peers in the
# same run. All three take the same settings (INGEST_BENCH_DIR, INGEST_BENCH_MIB)
# and the same round count; they stay runnable on their own.
#
# Usage: bench/ingest/ingest_bench.sh [rounds]
# Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/peer_common.sh"
peer_script_prelude ingest_bench
rounds=${1:-3}
status=0
"$here/ingest_edges_bench.sh" "$rounds" || status=$?
"$here/ingest_models_bench.sh" "$rounds" || status=$?
"$here/ingest_embeddings_bench.sh" "$rounds" || status=$?
exit "$status"
