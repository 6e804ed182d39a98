# Sourced by forward_bench.sh and forward_tp_bench.sh, which run the forward
# NIFs beside PyTorch on one qwen3-shaped model of random bf16 weights.
#
#   forward_prelude NAME "$@"
#       takes [--quick | --large] [rounds] off the arguments (quick = 1 with
#       --quick, large = 1 with --large; rounds defaults to 3, 2 with
#       --quick, 1 with --large); stops quietly under CI (peer_script_prelude);
#       sets here, root (bench_root), py and dims (the model writer's dimensions: hidden, layers, heads, KV
#       heads, head width, intermediate, vocabulary). The sizes: quick about
#       10 M parameters; the default about 0.6 B (bf16 1.2 GB; ours and
#       PyTorch f32 together under 6 GiB); large about 1.7 B (bf16 3.4 GB; ours
#       about 4 GB resident, PyTorch f32 about 10.5 GB at its peak while it
#       widens, the sides never at once: for a quiet machine of 16 GiB or
#       more). Model files go under FORWARD_BENCH_DIR (default: a temporary
#       folder), deleted at the end.
#   forward_torch
#       have_torch = 1 when python3 imports torch; installs python3-torch when
#       it is missing (peer_need), except with --quick, where the peer's
#       figures print n/a
#   forward_model DIR
#       writes the model of dims into DIR/model (safetensors + config.json)
#
# The scripts' summaries import bench/common/goal_lines.py for the round files
# and the goal lines; their rounds run through peer_rounds.
forward_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$forward_here/../common/peer_common.sh"

forward_prelude() {
  forward_name=$1
  shift
  quick=0 large=0
  if [ "${1:-}" = "--quick" ]; then
    quick=1
    shift
  elif [ "${1:-}" = "--large" ]; then
    large=1
    shift
  fi
  rounds=${1:-$((3 - quick - 2 * large))}
  peer_script_prelude "$forward_name"
  here=$forward_here
  root=$bench_root
  py=/usr/bin/python3
  if [ "$quick" = 1 ]; then
    dims=(256 4 4 2 64 768 8192)
  elif [ "$large" = 1 ]; then
    dims=(2048 28 16 8 128 6144 151936)
  else
    dims=(1024 28 16 8 128 3072 151936)
  fi
}

forward_torch() {
  have_torch=1
  "$py" -c 'import torch' 2>/dev/null && return 0
  if [ "$quick" = 1 ]; then
    have_torch=0
  else
    peer_need python3-torch:torch
  fi
}

forward_model() {
  "$py" "$here/forward_model_writer.py" "$1/model" "${dims[@]}"
}
