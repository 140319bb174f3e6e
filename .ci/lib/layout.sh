#!/usr/bin/env bash
# Fails when an include runs against the folder order of the README's layout
# table: a file may include headers of its own folder and of the folders in
# earlier rows of the table, never of a later one.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The order: the backquoted folders of the layout table's rows, in turn.
mapfile -t order < <(awk '/^## Layout/ { on = 1; next } on && /^## / { exit }
  on && /^\| `/ { n = split($0, cell, "|"); s = cell[2]
    while (match(s, /`[^`]+\/`/)) { print substr(s, RSTART + 1, RLENGTH - 3); s = substr(s, RSTART + RLENGTH) } }' README.md)
((${#order[@]})) || { echo "README.md: no layout table under '## Layout'" >&2; exit 2; }

# The rank of the folder a path lies in, longest folder first; -1 outside them.
rank_of() {
  local path=$1 best=-1 len=0 i
  for i in "${!order[@]}"; do
    local f=${order[$i]}
    if [[ $path == "$f"/* && ${#f} -gt $len ]]; then best=$i len=${#f}; fi
  done
  echo "$best"
}

status=0
checked=0
while IFS= read -r file; do
  from=$(rank_of "$file")
  ((from >= 0)) || continue
  dir=$(dirname "$file")
  while IFS=: read -r line inc; do
    # Resolved the way the build does: beside the file, from the root, from tests/.
    if [[ -e $dir/$inc ]]; then target=$(realpath -m --relative-to=. "$dir/$inc")
    elif [[ -e $inc ]]; then target=$inc
    elif [[ -e tests/$inc ]]; then target=tests/$inc
    else continue
    fi
    to=$(rank_of "$target")
    checked=$((checked + 1))
    if ((to > from)); then
      echo "$file:$line: includes $target: ${order[$to]}/ comes after ${order[$from]}/ in the layout" >&2
      status=1
    fi
  done < <(grep -n -oP '^\s*#\s*include\s*"\K[^"]+' "$file" || true)
done < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc' '*.inl')
echo "layout: $checked includes checked against ${order[*]}"
exit $status
