# Sourced by the scripts that run a benchmark beside fio on the same file.
#
#   peer_prelude NAME DEFAULT_BINARY [GIVEN_BINARY]
#       stops quietly under CI, sets bench_bin, checks it exists, installs fio
#       when it is missing
#   peer_random_file DIR NAME BYTES
#       a file of BYTES random bytes in a fresh folder under DIR (removed when
#       the script exits), its path in peer_file; DIR must take O_DIRECT

peer_prelude() {
  local name=$1 default_bin=$2
  bench_name=$name
  if [ "${CI:-}" = "true" ]; then
    echo "$name: not run in CI" >&2
    exit 0
  fi
  bench_bin=${3:-$default_bin}
  if [ ! -x "$bench_bin" ]; then
    echo "$name: no benchmark binary at $bench_bin (build the target $name)" >&2
    exit 1
  fi
  if ! command -v fio >/dev/null 2>&1; then
    echo "$name: installing fio" >&2
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends fio
  fi
}

peer_random_file() {
  local dir=$1 name=$2 bytes=$3
  peer_dir=$(mktemp -d "$dir/$bench_name.XXXXXX")
  trap 'rm -rf "$peer_dir"' EXIT
  peer_file=$peer_dir/$name
  head -c "$bytes" /dev/urandom >"$peer_file"
  sync "$peer_file"
}
