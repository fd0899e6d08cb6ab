#!/bin/sh
# cmake --install with another prefix and DESTDIR lays out headers, both
# libraries and a pkg-config file that names that prefix.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp" cmake --install "$build" --prefix /opt/kedo >/dev/null
pc=$(find "$tmp/opt/kedo" -name kedosdk.pc)
[ -n "$pc" ] || { echo "no kedosdk.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
status=0
grep -qx 'prefix=/opt/kedo' "$pc" || { echo "wrong prefix in kedosdk.pc:"; cat "$pc"; status=1; }
for f in "$libdir/libkedosdk.a" "$libdir/libkedosdk.so" "$tmp/opt/kedo/include/kedo/kedosdk.h"; do
  [ -e "$f" ] || { echo "missing: $f"; status=1; }
done
# The flags it gives point into the installed tree.
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_SYSROOT_DIR="$tmp" pkg-config --cflags --libs kedosdk)
echo "pkg-config: $flags"
case "$flags" in
  *"-I$tmp/opt/kedo/include/kedo"*"-L$tmp/opt/kedo/"*"-lkedosdk"*) ;;
  *) echo "unexpected pkg-config flags"; status=1 ;;
esac
exit $status
