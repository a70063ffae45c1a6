#!/bin/sh
# The icons in icons/ are what scripts/make-icons renders from the drawing: a changed drawing
# whose icons were not made again, or an icon edited by hand, fails here.
set -eu
source_dir=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$source_dir/scripts/make-icons" "$out"
status=0
for file in "$out"/*; do
  name=$(basename "$file")
  if ! cmp -s "$file" "$source_dir/icons/$name"; then
    echo "icons/$name differs from what scripts/make-icons renders" >&2
    status=1
  fi
done
exit $status
