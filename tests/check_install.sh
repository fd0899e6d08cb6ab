#!/bin/sh
# cmake --install with another prefix and DESTDIR lays out headers, both
# libraries and a pkg-config file that names that prefix; a C program
# builds against the installed tree with the flags pkg-config gives, linked
# with the shared library and then with the static archive, and both run
# (a key set and read back under a test root).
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
[ $status -eq 0 ] || exit $status

# A C program built against the installed tree with pkg-config's flags.
export PKG_CONFIG_PATH="$(dirname "$pc")" PKG_CONFIG_SYSROOT_DIR="$tmp"
cat >"$tmp/app.c" <<'EOF'
#include <kedosdk.h>
#include <stdio.h>
int main(void)
{
    char buf[32];
    if (KLIBFileSetKeyValue("/etc/app.conf", "k", "v1", NULL) != 1)
        return 1;
    if (KLIBFileGetKeyValue("/etc/app.conf", "k", buf, sizeof buf, 0) != 3)
        return 2;
    printf("%s\n", buf);
    return 0;
}
EOF
mkdir -p "$tmp/root/etc"
run_app() {
  out=$(KEDO_ROOT="$tmp/root" LD_LIBRARY_PATH="$libdir" "$1") || { echo "$1 failed"; return 1; }
  [ "$out" = v1 ] || { echo "$1 printed: $out"; return 1; }
  grep -qx 'k=v1' "$tmp/root/etc/app.conf" || { echo "$1 wrote:"; cat "$tmp/root/etc/app.conf"; return 1; }
  rm -f "$tmp/root/etc/app.conf"
}
cc=${CC:-cc}
flags=${KEDO_APP_FLAGS:-}
libs=${KEDO_APP_LIBS:-}
$cc $flags -o "$tmp/app_shared" "$tmp/app.c" $(pkg-config --cflags --libs kedosdk) $libs || { echo "shared link failed"; exit 1; }
run_app "$tmp/app_shared" || exit 1
# Without the shared library the linker takes the archive, which needs
# everything --static names.
rm -f "$libdir"/libkedosdk.so*
$cc $flags -o "$tmp/app_static" "$tmp/app.c" $(pkg-config --cflags --static --libs kedosdk) $libs || { echo "static link failed"; exit 1; }
if ldd "$tmp/app_static" | grep -q libkedosdk; then echo "app_static uses the shared library"; exit 1; fi
run_app "$tmp/app_static" || exit 1
exit 0
