#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine. Safe to run
# again: it asks apt only for packages that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  libgtest-dev libgmock-dev libbenchmark-dev
  erlang-dev erlang-nox elixir
  ccache
  libssl-dev   # bench/ and tests only: OpenSSL's SHA-256 is the peer of foldra's; the link's tests encrypt with its AES-GCM
  unicode-data bzip2          # the Unicode 15.0 tables and their conformance file
  libicu-dev                  # tests only: an independent oracle for the split patterns
  libopenblas-dev             # bench/ only: cblas_sgemv / cblas_sgemm, the peer of the GEMM kernels
  curl ca-certificates python3  # test fixtures fetched from pinned package versions
  clang libclang-rt-14-dev llvm-14  # fuzz/: libFuzzer and the sanitizers' runtimes, symbolized reports
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root, e.g. sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
