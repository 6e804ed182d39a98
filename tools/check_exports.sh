#!/usr/bin/env bash
# A NIF library exports nif_init and nothing else.
set -euo pipefail
syms=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort -u)
if [ "$syms" != "nif_init" ]; then
  echo "$1 exports more than nif_init:" >&2
  echo "$syms" >&2
  exit 1
fi
