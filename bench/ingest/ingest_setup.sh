# Sourced by the ingest benchmark scripts: the set-up they share (edge
# lists, models, embeddings), so that every family reads its sizes, places its data and
# cleans up the same way.
#
#   ingest_setup NAME DEFAULT_MIB PEERS...
#       stops quietly under CI (peer_script_prelude), sets bench_root and py,
#       installs the missing PEERS (peer_need entries), reads the sizes of
#       INGEST_BENCH_MIB (DEFAULT_MIB when unset; peer_list) into ingest_sizes,
#       and makes a fresh folder for the data under INGEST_BENCH_DIR (default
#       /tmp; it must take O_DIRECT) in ingest_dir, removed when the script
#       exits (peer_temp_dir)
#   ingest_edge_list MIB
#       writes a list of "src dst" lines of random ids in 1..4000000 of about
#       MIB mebibytes into ingest_dir (the same bytes for the same MIB on every
#       run), its path in ingest_file
#   ingest_model MIB
#       writes a safetensors model of about MIB mebibytes into a folder of
#       ingest_dir (bench/ingest/ingest_models_writer.py), its path in ingest_file
#   ingest_glove MIB [DIMS]
#       writes a GloVe-style embeddings text of about MIB mebibytes (below)
#   ingest_drop MIB
#       removes what ingest_edge_list, ingest_model or ingest_glove wrote for MIB, so that a
#       run over several sizes holds one size's data at a time
ingest_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$ingest_here/../common/peer_common.sh"

ingest_setup() {
  local name=$1 default=$2
  shift 2
  peer_script_prelude "$name"
  py=/usr/bin/python3
  [ $# -eq 0 ] || peer_need "$@"
  peer_list INGEST_BENCH_MIB "$default"
  ingest_sizes=("${peer_sizes[@]}")
  peer_temp_dir "${INGEST_BENCH_DIR:-/tmp}"
  ingest_dir=$peer_dir
}

ingest_edge_list() {
  local mib=$1
  # About 15.4 bytes a line, so the list comes out near the size asked.
  local lines=$((mib * 1024 * 1024 * 10 / 154))
  ingest_file="$ingest_dir/list_$mib.txt"
  mawk -v n="$lines" 'BEGIN { srand(7); for (i = 0; i < n; i++) printf "%d %d\n", int(rand() * 4000000) + 1, int(rand() * 4000000) + 1 }' \
    >"$ingest_file"
}

ingest_model() {
  local mib=$1
  ingest_file="$ingest_dir/model_$mib"
  mkdir -p "$ingest_file"
  "$py" "$ingest_here/ingest_models_writer.py" "$ingest_file" "$mib"
}

ingest_drop() {
  rm -rf "$ingest_dir/list_$1.txt" "$ingest_dir/model_$1" "$ingest_dir/glove_$1.txt"
}

# ingest_glove MIB [DIMS]
#     writes a GloVe-style text of about MIB mebibytes into ingest_dir: a
#     distinct word and DIMS (default 50) numbers of five decimals on each
#     line, its path in ingest_file and its dims in ingest_dims
ingest_glove() {
  local mib=$1
  ingest_dims=${2:-50}
  ingest_file="$ingest_dir/glove_$mib.txt"
  # About 9 bytes a number and 10 for the word.
  local lines=$((mib * 1024 * 1024 / (ingest_dims * 9 + 10)))
  mawk -v n="$lines" -v d="$ingest_dims" 'BEGIN { srand(11); for (i = 0; i < n; i++) { printf "w%d", i; for (k = 0; k < d; k++) printf " %.5f", rand() * 2 - 1; printf "\n" } }' \
    >"$ingest_file"
}

# ingest_each MAKER DRIVER ARGS...
#     for each size of ingest_sizes in turn: MAKER SIZE (ingest_edge_list,
#     ingest_model, ingest_glove), then the Elixir DRIVER with ARGS and the
#     file made, then ingest_drop SIZE; answers 0 when every driver did
ingest_each() {
  local maker=$1 driver=$2
  shift 2
  local mib status=0
  for mib in "${ingest_sizes[@]}"; do
    "$maker" "$mib"
    (cd "$bench_root/elixir" && LC_ALL=C.UTF-8 MIX_ENV=test mix run "$driver" "$@" "$ingest_file") || status=$?
    ingest_drop "$mib"
  done
  return "$status"
}
