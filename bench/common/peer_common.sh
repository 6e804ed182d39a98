# Sourced by every benchmark script: the set-up they share. A benchmark
# program runs its peer itself, round by round against ours (fio through
# bench/common/fio_peer.hpp, node for the tokenizer); a script installs the
# peer, makes the input and runs the program on it. A script that drives its
# rounds itself (Elixir drivers, Python peers) uses the same prelude, installs,
# scratch folder and round loop.
#
#   peer_prelude NAME [BINARY] [BENCHMARK FLAGS...]
#       stops quietly under CI; sets bench_root (the source tree), bench_bin
#       (BINARY when the first word does not start with "--", else
#       build/default/bench/NAME), bench_bin_dir (its folder) and bench_args
#       (the rest); checks the binary
#   peer_script_prelude NAME
#       for a benchmark that a script of its own drives (no benchmark binary):
#       stops quietly under CI and sets bench_root
#   peer_install COMMAND PACKAGE
#       installs the Debian PACKAGE when COMMAND is not on PATH
#   peer_install_dev HEADER PACKAGE
#       installs the Debian library PACKAGE when its HEADER is missing (then
#       peer_rebuild builds the benchmark against it)
#   peer_need ENTRY...
#       installs, in one go, the Debian packages that are missing: an ENTRY
#       COMMAND stands for the package of that name when COMMAND is not on
#       PATH; PACKAGE:MODULE for PACKAGE when python3 (peer_python when set,
#       else /usr/bin/python3) cannot import MODULE
#   peer_npm DIR MODULE
#       installs node and npm when missing, then the pinned npm packages of
#       the peer in DIR (DIR/node_modules, git-ignored) when DIR lacks MODULE
#   peer_rebuild TARGET
#       when bench_bin is the default build tree's, configures that tree again
#       (so that it finds a peer library installed just now) and builds TARGET
#   peer_mib VAR DEFAULT
#       the size in MiB that the variable VAR gives (DEFAULT when unset), in
#       peer_bytes as bytes; anything but digits is refused
#   peer_list VAR DEFAULT
#       the comma list of whole numbers above 0 that the variable VAR gives
#       (DEFAULT when unset), in the array peer_sizes; anything else is refused
#   peer_temp_dir PARENT
#       a fresh folder under PARENT (removed when the script exits), its path
#       in peer_dir
#   peer_random_file DIR NAME BYTES
#       a file of BYTES random bytes in a fresh folder under DIR (removed when
#       the script exits), its path in peer_file; DIR must take O_DIRECT
#   peer_rounds ROUNDS COMMAND...
#       COMMAND... R for each round R from 1 to ROUNDS, in order
#   peer_load
#       prints "NAME: load average A B C", the machine's load beside figures
#       taken on a shared machine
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

peer_script_prelude() {
  bench_name=$1
  if [ "${CI:-}" = "true" ]; then
    echo "$bench_name: not run in CI" >&2
    exit 0
  fi
  bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
}

peer_prelude() {
  peer_script_prelude "$1"
  shift
  bench_bin=$bench_root/build/default/bench/$bench_name
  if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    bench_bin=$1
    shift
  fi
  bench_bin_dir=$(dirname "$bench_bin")
  bench_args=("$@")
  if [ ! -x "$bench_bin" ]; then
    echo "$bench_name: no benchmark binary at $bench_bin (build the target $bench_name)" >&2
    exit 1
  fi
}

# apt-get install of PACKAGE..., saying so first.
peer_apt() {
  echo "$bench_name: installing $*" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends "$@" >&2
}

peer_need() {
  local entry need=()
  for entry in "$@"; do
    if [ "${entry#*:}" != "$entry" ]; then
      "${peer_python:-/usr/bin/python3}" -c "import ${entry#*:}" 2>/dev/null || need+=("${entry%%:*}")
    else
      command -v "$entry" >/dev/null 2>&1 || need+=("$entry")
    fi
  done
  [ ${#need[@]} -eq 0 ] && return 0
  peer_apt "${need[@]}"
}

peer_install() {
  command -v "$1" >/dev/null 2>&1 || peer_apt "$2"
}

peer_install_dev() {
  [ -e "$1" ] || peer_apt "$2"
}

peer_npm() {
  local dir=$1 module=$2
  peer_install node nodejs
  peer_install npm npm
  if [ ! -d "$dir/node_modules/$module" ]; then
    echo "$bench_name: installing the peer" >&2
    (cd "$dir" && npm install --no-audit --no-fund --no-package-lock >&2)
  fi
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

peer_list() {
  local var=$1 default=$2 n
  IFS=, read -r -a peer_sizes <<<"${!var:-$default}"
  for n in "${peer_sizes[@]}"; do
    [[ $n =~ ^[0-9]+$ ]] && [ "$n" -gt 0 ] || { echo "$bench_name: $var holds '$n'" >&2; exit 1; }
  done
}

peer_temp_dir() {
  peer_dir=$(mktemp -d "$1/$bench_name.XXXXXX")
  peer_on_exit "rm -rf $(printf %q "$peer_dir")"
}

peer_random_file() {
  local dir=$1 name=$2 bytes=$3
  peer_temp_dir "$dir"
  peer_file=$peer_dir/$name
  head -c "$bytes" /dev/urandom >"$peer_file"
  sync "$peer_file"
}

peer_rounds() {
  local rounds=$1 r
  shift
  for r in $(seq 1 "$rounds"); do "$@" "$r"; done
}

peer_load() {
  echo "$bench_name: load average $(cut -d' ' -f1-3 /proc/loadavg)"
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
