#!/usr/bin/env bash
# A library's rooms depend one way. Its order file lists them floor by floor
# from the bottom, one floor per line; a file may include its own room, the
# rooms of lower floors and the shared folders (base/, compute_base/), never a
# room of its own floor or of a higher one. With no room reaching sideways or
# up, no two rooms can include each other, directly or round a loop. A room
# the order file does not list fails the check, so that a new room is placed
# there (and in the README's Layout) when it arrives.
set -euo pipefail
src="${1:?usage: check_rooms.sh <library>/src <order file>}"
order="${2:?usage: check_rooms.sh <library>/src <order file>}"
lib="$(basename "$(dirname "$src")")"

declare -A floor_of
floor=0
while IFS= read -r line; do
  line="${line%%#*}"
  [ -n "${line// /}" ] || continue
  for room in $line; do
    if [ -n "${floor_of[$room]+x}" ]; then
      echo "$order: room '$room' is listed twice"; exit 1
    fi
    floor_of[$room]=$floor
  done
  floor=$((floor + 1))
done < "$order"

status=0
while IFS= read -r file; do
  rel="${file#"$src"/}"
  room="${rel%%/*}"
  if [ "$room" = "$rel" ]; then
    echo "$lib/$rel: a file outside every room"; status=1; continue
  fi
  if [ -z "${floor_of[$room]+x}" ]; then
    echo "$lib/$rel: room '$room' is not in $order"; status=1; continue
  fi
  while IFS= read -r target; do
    [ -n "$target" ] && [ "$target" != "$room" ] || continue
    if [ -z "${floor_of[$target]+x}" ]; then
      echo "$lib/$rel: includes room '$target', which is not in $order"; status=1
    elif [ "${floor_of[$target]}" -eq "${floor_of[$room]}" ]; then
      echo "$lib/$rel: room '$room' includes '$target' on its own floor"; status=1
    elif [ "${floor_of[$target]}" -gt "${floor_of[$room]}" ]; then
      echo "$lib/$rel: room '$room' includes the higher room '$target'"; status=1
    fi
  done < <(sed -n -E "s|^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$lib/src/([a-z_]+)/.*|\\1|p" "$file" | sort -u)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

if [ "$status" -eq 0 ]; then echo "$lib: every include points to its own room or a lower floor"; fi
exit "$status"
