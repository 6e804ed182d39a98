#!/usr/bin/env bash
# The engine's rooms depend one way: a file may include its own room, the
# rooms of lower layers and base/, never a room of a higher layer. The rooms
# of one layer may include each other: the store holds the state of the
# write, read and scan rooms, and each of them works on the store. A room
# that is in no layer fails the check, so that a new room is placed here
# (and in the README's Layout) when it arrives.
set -euo pipefail
src="${1:?usage: check_rooms.sh <orvane_engine/src>}"

layers=(
  "runtime"
  "belt"
  "io"
  "motor"
  "plane"
  "image"
  "store opening upkeep lifecycle write read scan column"
  "residency grid objects fatnode graph walks vectors ingest"
  "link"
)

declare -A layer_of
for i in "${!layers[@]}"; do
  for room in ${layers[$i]}; do layer_of[$room]=$i; done
done

status=0
while IFS= read -r file; do
  rel="${file#"$src"/}"
  room="${rel%%/*}"
  if [ "$room" = "$rel" ]; then
    echo "$rel: a file outside every room"; status=1; continue
  fi
  if [ -z "${layer_of[$room]+x}" ]; then
    echo "$rel: room '$room' is in no layer of tools/check_rooms.sh"; status=1; continue
  fi
  while IFS= read -r target; do
    [ -n "$target" ] || continue
    if [ -z "${layer_of[$target]+x}" ]; then
      echo "$rel: includes room '$target', which is in no layer"; status=1
    elif [ "${layer_of[$target]}" -gt "${layer_of[$room]}" ]; then
      echo "$rel: room '$room' includes the higher room '$target'"; status=1
    fi
  done < <(sed -n -E 's|^[[:space:]]*#[[:space:]]*include[[:space:]]+"orvane_engine/src/([a-z_]+)/.*|\1|p' "$file" | sort -u)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

if [ "$status" -eq 0 ]; then echo "rooms: every include points to its own layer or a lower one"; fi
exit "$status"
