# Sourced by the scripts that run a benchmark beside its peer. The benchmark
# program runs the peer itself, round by round against ours (fio through
# bench/common/fio_peer.hpp, node for the tokenizer); a script installs the peer,
# makes the input file and runs the program on it.
#
#   peer_prelude NAME [BINARY] [BENCHMARK FLAGS...]
#       stops quietly under CI; sets bench_root (the source tree), bench_bin
#       (BINARY when the first word does not start with "--", else
#       build/default/bench/NAME) and bench_args (the rest); checks the binary
#   peer_install COMMAND PACKAGE
#       installs the Debian PACKAGE when COMMAND is not on PATH
#   peer_install_dev HEADER PACKAGE
#       installs the Debian library PACKAGE when its HEADER is missing (then
#       peer_rebuild builds the benchmark against it)
#   peer_rebuild TARGET
#       when bench_bin is the default build tree's, configures that tree again
#       (so that it finds a peer library installed just now) and builds TARGET
#   peer_mib VAR DEFAULT
#       the size in MiB that the variable VAR gives (DEFAULT when unset), in
#       peer_bytes as bytes; anything but digits is refused
#   peer_random_file DIR NAME BYTES
#       a file of BYTES random bytes in a fresh folder under DIR (removed when
#       the script exits), its path in peer_file; DIR must take O_DIRECT
#   peer_script_prelude NAME
#       for a benchmark that a script of its own drives (no benchmark binary):
#       stops quietly under CI and sets bench_root
#   peer_need ENTRY...
#       installs, in one go, the Debian packages that are missing: an ENTRY
#       COMMAND stands for the package of that name when COMMAND is not on
#       PATH; PACKAGE:MODULE for PACKAGE when python3 cannot import MODULE
#   peer_reserve_hugepages PAGES
#       makes sure PAGES huge pages are free for fio's huge-page buffers,
#       raising vm.nr_hugepages for the run (and putting it back at exit) when
#       this user may; otherwise the program prints that peer as unavailable

peer_exit_cmds=()
peer_on_exit() {
  peer_exit_cmds+=("$1")
  trap 'for c in "${peer_exit_cmds[@]}"; do eval "$c"; done' EXIT
}

peer_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo -n "$@"
  fi
}

peer_prelude() {
  local name=$1
  shift
  bench_name=$name
  if [ "${CI:-}" = "true" ]; then
    echo "$name: not run in CI" >&2
    exit 0
  fi
  bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  bench_bin=$bench_root/build/default/bench/$name
  if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    bench_bin=$1
    shift
  fi
  bench_args=("$@")
  if [ ! -x "$bench_bin" ]; then
    echo "$name: no benchmark binary at $bench_bin (build the target $name)" >&2
    exit 1
  fi
}

peer_script_prelude() {
  bench_name=$1
  if [ "${CI:-}" = "true" ]; then
    echo "$bench_name: not run in CI" >&2
    exit 0
  fi
  bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
}

peer_need() {
  local entry need=()
  for entry in "$@"; do
    if [ "${entry#*:}" != "$entry" ]; then
      /usr/bin/python3 -c "import ${entry#*:}" 2>/dev/null || need+=("${entry%%:*}")
    else
      command -v "$entry" >/dev/null 2>&1 || need+=("$entry")
    fi
  done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "$bench_name: installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
}

peer_install() {
  local command=$1 package=$2
  command -v "$command" >/dev/null 2>&1 && return 0
  echo "$bench_name: installing $package" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends "$package"
}

peer_install_dev() {
  local header=$1 package=$2
  [ -e "$header" ] && return 0
  echo "$bench_name: installing $package" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends "$package"
}

peer_mib() {
  local var=$1 default=$2
  local mib=${!var:-$default}
  if ! [[ $mib =~ ^[0-9]+$ ]] || [ "$mib" -eq 0 ] || [ "${#mib}" -gt 7 ]; then
    echo "$bench_name: $var must be a whole number of MiB, not '$mib'" >&2
    exit 1
  fi
  peer_bytes=$((mib * 1024 * 1024))
}

peer_random_file() {
  local dir=$1 name=$2 bytes=$3
  peer_dir=$(mktemp -d "$dir/$bench_name.XXXXXX")
  peer_on_exit 'rm -rf "$peer_dir"'
  peer_file=$peer_dir/$name
  head -c "$bytes" /dev/urandom >"$peer_file"
  sync "$peer_file"
}

peer_reserve_hugepages() {
  local pages=$1 free total
  free=$(awk '/^HugePages_Free:/ { print $2 }' /proc/meminfo)
  [ "${free:-0}" -ge "$pages" ] && return 0
  total=$(cat /proc/sys/vm/nr_hugepages)
  if peer_as_root sh -c "echo $((total + pages - ${free:-0})) > /proc/sys/vm/nr_hugepages" 2>/dev/null; then
    peer_hugepages_before=$total
    peer_on_exit 'peer_as_root sh -c "echo $peer_hugepages_before > /proc/sys/vm/nr_hugepages"'
  else
    echo "$bench_name: cannot reserve $pages huge pages; the huge-page peer is left out" >&2
  fi
}

peer_rebuild() {
  local target=$1
  [ "$bench_bin" = "$bench_root/build/default/bench/$target" ] || return 0
  cmake -S "$bench_root" -B "$bench_root/build/default" >/dev/null
  ninja -C "$bench_root/build/default" "$target" >/dev/null
}
