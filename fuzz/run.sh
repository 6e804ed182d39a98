#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its committed seeds
# (fuzz/corpus/<target>/) and its dictionary if it has one (fuzz/dict/), and fails when one of them finds an input that
# crashes, trips a sanitizer, breaks a property, runs past the time per input
# or past the memory bound.
#
#   fuzz/run.sh BUILD_DIR SECONDS [smoke]
#
# A long run keeps what it learns in BUILD_DIR/corpus/<target>/ for the next
# one; a smoke run starts from the seeds alone each time. An input that fails
# is kept in BUILD_DIR/findings/<target>/; BUILD_DIR/fuzz_<target> <file> runs
# it again. Settable: FUZZ_TARGETS, FUZZ_MAX_LEN (bytes per input, 8192; the
# targets whose inputs are pages of a file take at least four pages),
# FUZZ_TIMEOUT (seconds per input, 10), FUZZ_RSS_MB (2048).
set -euo pipefail

build=$1
seconds=$2
mode=${3:-long}
targets=${FUZZ_TARGETS:-"json tokenizer_json tiktoken encode decode fold cells bf16e4 container_log store_files"}
max_len=${FUZZ_MAX_LEN:-8192}
timeout=${FUZZ_TIMEOUT:-10}
rss=${FUZZ_RSS_MB:-2048}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
for t in $targets; do
  findings="$build/findings/$t"
  mkdir -p "$findings"
  if [ "$mode" = smoke ]; then
    work=$(mktemp -d "$build/smoke-$t.XXXXXX")
  else
    work="$build/corpus/$t"
    mkdir -p "$work"
  fi
  extra=()
  if [ -f "fuzz/dict/$t.dict" ]; then extra+=(-dict="fuzz/dict/$t.dict"); fi
  len=$max_len
  case $t in container_log|store_files) [ "$len" -ge 16384 ] || len=16384 ;; esac
  log="$build/$t.log"
  start=$SECONDS
  if "$build/fuzz_$t" -max_total_time="$seconds" -max_len="$len" -timeout="$timeout" \
       -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -print_final_stats=1 \
       -artifact_prefix="$findings/" "${extra[@]}" "$work" "fuzz/corpus/$t" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t: ${runs:-?} inputs in $((SECONDS - start)) s, nothing found"
  else
    grep -v -E '^(#[0-9]+|INFO:|\s+NEW_FUNC|.*# Uses: )' "$log" | tail -n 60
    echo "fuzz: $t FOUND A FAULT (log $log; the input is in $findings/)"
    failed+=("$t")
  fi
  if [ "$mode" = smoke ]; then rm -rf "$work"; fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: faults found by: ${failed[*]}"
  exit 1
fi
