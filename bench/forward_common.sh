# Sourced by forward_bench.sh and forward_tp_bench.sh, which run the forward
# NIFs beside PyTorch on one qwen3-shaped model of random bf16 weights.
#
#   forward_prelude NAME "$@"
#       takes [--quick] [rounds] off the arguments (quick = 1 with --quick;
#       rounds defaults to 3, 2 with --quick); stops quietly under CI; sets
#       here, root, py and dims (the model writer's dimensions: hidden,
#       layers, heads, KV heads, head width, intermediate, vocabulary)
#   forward_torch
#       have_torch = 1 when python3 imports torch; installs python3-torch when
#       it is missing, except with --quick, where the peer's figures print n/a
#   forward_model DIR
#       writes the model of dims into DIR/model (safetensors + config.json)
#
# The scripts' summaries import bench/forward_lines.py for the round files
# and the goal lines.

forward_prelude() {
  forward_name=$1
  shift
  quick=0
  if [ "${1:-}" = "--quick" ]; then
    quick=1
    shift
  fi
  rounds=${1:-$((3 - quick))}
  if [ -n "${CI:-}" ]; then exit 0; fi
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  root=$(cd "$here/.." && pwd)
  py=/usr/bin/python3
  if [ "$quick" = 1 ]; then
    dims=(256 4 4 2 64 768 8192)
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
    echo "$forward_name: installing python3-torch" >&2
    apt-get install -y -qq python3-torch >&2
  fi
}

forward_model() {
  "$py" "$here/forward_model_writer.py" "$1/model" "${dims[@]}"
}
