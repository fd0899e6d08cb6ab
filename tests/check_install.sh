#!/bin/sh
# cmake --install with another prefix and DESTDIR lays out headers, both
# SDK libraries, webmgmt with its versioned soname and headers, the
# pkg-config files and the CMake package, all naming that prefix.  A C
# program then builds against the installed tree and runs (a key set and
# read back under a test root), four ways: with pkg-config's kedosdk
# (shared library) and kedosdk-static (the archive, while the shared
# library lies beside it), and through find_package(kedosdk CONFIG) with
# kedosdk::kedosdk and kedosdk::kedosdk_static.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp" cmake --install "$build" --prefix /opt/kedo >/dev/null
pc=$(find "$tmp/opt/kedo" -name kedosdk.pc)
[ -n "$pc" ] || { echo "no kedosdk.pc installed"; exit 1; }
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")
status=0
for f in "$pc" "$pcdir/kedosdk-static.pc"; do
  grep -qx 'prefix=/opt/kedo' "$f" || { echo "wrong prefix in $f:"; cat "$f"; status=1; }
done
for f in "$libdir/libkedosdk.a" "$libdir/libkedosdk.so" "$tmp/opt/kedo/include/kedo/kedosdk.h" \
         "$libdir/cmake/kedosdk/kedosdkConfig.cmake" "$libdir/cmake/kedosdk/kedosdkConfigVersion.cmake"; do
  [ -e "$f" ] || { echo "missing: $f"; status=1; }
done
# webmgmt: a versioned soname and its C++ headers, which compile from the
# installed tree alone.
if [ -e "$build/libwebmgmt.so" ] || ls "$build"/libwebmgmt.so.* >/dev/null 2>&1; then
  soname=$(readelf -d "$libdir/libwebmgmt.so" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
  [ "$soname" = libwebmgmt.so.1 ] || { echo "libwebmgmt.so soname: [$soname]"; status=1; }
  printf '#include <kedo_download.h>\nclass CKedoMan;\n#include <kedo_volume.h>\n' > "$tmp/web.cpp"
  ${CXX:-c++} -fsyntax-only -Wall -Werror -I"$tmp/opt/kedo/include/kedo" "$tmp/web.cpp" ||
    { echo "webmgmt headers do not compile installed"; status=1; }
fi
# The flags pkg-config gives point into the installed tree.
export PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_SYSROOT_DIR="$tmp"
flags=$(pkg-config --cflags --libs kedosdk)
echo "pkg-config kedosdk: $flags"
case "$flags" in
  *"-I$tmp/opt/kedo/include/kedo"*"-L$tmp/opt/kedo/"*"-lkedosdk"*) ;;
  *) echo "unexpected pkg-config flags"; status=1 ;;
esac
[ $status -eq 0 ] || exit $status

cat >"$tmp/app.c" <<'APP'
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
APP
mkdir -p "$tmp/root/etc"
# run_app <program> shared|static: runs it under the test root and checks
# which SDK it carries.
run_app() {
  if ldd "$1" | grep -q libkedosdk; then linked=shared; else linked=static; fi
  [ "$linked" = "$2" ] || { echo "$1 links the SDK $linked, not $2"; return 1; }
  out=$(KEDO_ROOT="$tmp/root" LD_LIBRARY_PATH="$libdir" "$1") || { echo "$1 failed"; return 1; }
  [ "$out" = v1 ] || { echo "$1 printed: $out"; return 1; }
  grep -qx 'k=v1' "$tmp/root/etc/app.conf" || { echo "$1 wrote:"; cat "$tmp/root/etc/app.conf"; return 1; }
  rm -f "$tmp/root/etc/app.conf"
  echo "$(basename "$1"): ran, SDK linked $linked"
}
cc=${CC:-cc}
appflags=${KEDO_APP_FLAGS:-}
applibs=${KEDO_APP_LIBS:-}

# pkg-config: kedosdk links the shared library, kedosdk-static the archive
# by its file name, so the shared library beside it is not taken.
$cc $appflags -o "$tmp/app_pc_shared" "$tmp/app.c" $(pkg-config --cflags --libs kedosdk) $applibs ||
  { echo "pkg-config shared link failed"; exit 1; }
run_app "$tmp/app_pc_shared" shared
$cc $appflags -o "$tmp/app_pc_static" "$tmp/app.c" $(pkg-config --cflags --libs kedosdk-static) $applibs ||
  { echo "pkg-config static link failed"; exit 1; }
run_app "$tmp/app_pc_static" static

# CMake: a C project that finds the package in the installed tree.
mkdir "$tmp/cmakeapp"
cp "$tmp/app.c" "$tmp/cmakeapp/app.c"
cat >"$tmp/cmakeapp/CMakeLists.txt" <<'APP'
cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(kedosdk CONFIG REQUIRED)
separate_arguments(app_flags UNIX_COMMAND "${APP_FLAGS}")
separate_arguments(app_libs UNIX_COMMAND "${APP_LIBS}")
foreach(kind shared static)
  add_executable(app_cmake_${kind} app.c)
  target_compile_options(app_cmake_${kind} PRIVATE ${app_flags})
  target_link_options(app_cmake_${kind} PRIVATE ${app_flags})
endforeach()
target_link_libraries(app_cmake_shared PRIVATE kedosdk::kedosdk ${app_libs})
target_link_libraries(app_cmake_static PRIVATE kedosdk::kedosdk_static ${app_libs})
APP
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH
env -u CMAKE_C_COMPILER_LAUNCHER cmake -S "$tmp/cmakeapp" -B "$tmp/cmakeapp/build" \
  -DCMAKE_PREFIX_PATH="$tmp/opt/kedo" -DCMAKE_C_COMPILER="$cc" \
  -DAPP_FLAGS="$appflags" -DAPP_LIBS="$applibs" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/cmakeapp/build" >>"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; echo "the CMake consumer did not build"; exit 1; }
run_app "$tmp/cmakeapp/build/app_cmake_shared" shared
run_app "$tmp/cmakeapp/build/app_cmake_static" static
exit 0
