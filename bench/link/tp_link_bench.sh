#!/usr/bin/env bash
# The link's exchange and all-reduce over 2 and 4 loopback ranks beside
# OpenMPI's MPI_Allgather / MPI_Allreduce over TCP on loopback and iperf3's
# loopback bandwidth, in one run (bench/link/tp_link_bench.cpp); the last lines are
# the ratios against the goals.
#
# Usage: bench/link/tp_link_bench.sh [path/to/tp_link_bench] [--rounds=N]
# Installs openmpi-bin, libopenmpi-dev and iperf3 when missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude tp_link_bench "$@"
peer_install mpicc libopenmpi-dev
peer_install mpirun openmpi-bin
peer_install iperf3 iperf3
peer_temp_dir "${TMPDIR:-/tmp}"
work=$peer_dir
mpicc -O2 -o "$work/tp_mpi_peer" "$bench_root/bench/link/tp_mpi_peer.c"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
"$bench_bin" --mpi-peer="$work/tp_mpi_peer" "${bench_args[@]}"
