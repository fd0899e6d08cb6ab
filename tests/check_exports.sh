#!/bin/sh
# The shared SDK exports exactly the functions its public headers declare
# with KEDO_API, under their plain C names, and nothing else.
set -eu
lib=$1
incdir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@.*//' | sort -u > "$tmp/exported"
# Declarations: "KEDO_API <type> [*]Name(" possibly over several lines, and
# variables "KEDO_API extern <type> Name;".
grep -hv "^[[:space:]]*#" "$incdir"/*.h | tr '\n' ' ' | sed 's/KEDO_API/\n&/g' | grep '^KEDO_API' |
  sed -n -e 's/^KEDO_API[^(;]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' \
    -e 's/^KEDO_API[[:space:]]*extern[^(;]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*;.*/\1/p' |
  sort -u > "$tmp/declared"
status=0
if ! diff -u "$tmp/declared" "$tmp/exported" > "$tmp/diff"; then
  echo "exported symbols differ from the declared public functions (- declared only, + exported only):"
  grep '^[-+][^-+]' "$tmp/diff"
  status=1
fi
echo "$(wc -l < "$tmp/exported") symbols exported"
exit $status
