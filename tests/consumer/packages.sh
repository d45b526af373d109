#!/usr/bin/env bash
# Makes the Debian packages of the build tree (cpack -G DEB, into a
# temporary folder) and checks with dpkg-deb where their files land:
# Debian's layout, the library and its pkg-config and CMake files in
# /usr/lib/<multiarch>, headers in /usr/include, the command in /usr/bin.
#
#   packages.sh BUILD MULTIARCH VERSION
set -euo pipefail
build=$1 arch=$2 version=$3
major=${version%%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }

status=0
# contents PACKAGE: the paths in the package, one a line, without "./".
contents() {
  local deb
  deb=$(ls "$work"/"$1"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "no package $1 in:" >&2; ls "$work" >&2; return 1; }
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|'
}
expect() {  # expect PACKAGE PATH...
  local package=$1 list
  shift
  list=$(contents "$package") || { status=1; return; }
  for path in "$@"; do
    if grep -qxF "$path" <<<"$list"; then
      echo "ok: $package: $path"
    else
      echo "FAILED: $package has no $path; it holds:"
      echo "$list"
      status=1
    fi
  done
  # Nothing of the library straight in /usr/lib.
  if grep -E '^/usr/lib/[^/]+$' <<<"$list" | grep -q .; then
    echo "FAILED: $package puts files straight into /usr/lib:"
    grep -E '^/usr/lib/[^/]+$' <<<"$list"
    status=1
  fi
}

lib=/usr/lib/$arch
expect "libdravdb$major" "$lib/libdravdb.so.$major" "$lib/libdravdb.so.$version"
expect libdravdb-dev "$lib/libdravdb.so" "$lib/pkgconfig/dravdb.pc" \
  "$lib/cmake/dravdb/dravdbConfig.cmake" "$lib/cmake/dravdb/dravdbConfigVersion.cmake" \
  "$lib/cmake/dravdb/dravdbTargets.cmake" \
  /usr/include/dravdb.h /usr/include/dravdb.hpp /usr/include/dravdb_lexer.hpp /usr/include/dravdb_version.h \
  /usr/include/dravdb/config.hpp /usr/include/dravdb/error.hpp /usr/include/dravdb/traits.hpp \
  /usr/include/dravdb/checks.hpp /usr/include/dravdb/result.hpp /usr/include/dravdb/statement.hpp \
  /usr/include/dravdb/database.hpp /usr/include/dravdb/pool.hpp /usr/include/dravdb/bulk.hpp
expect dravdb-tools /usr/bin/dravdb

# The unpacked development package answers with Debian's folders: the .pc
# file's libdir and includedir, and the CMake package's library.
root=$work/root
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$root"; done
libdir=$(PKG_CONFIG_PATH=$root$lib/pkgconfig pkg-config --variable=libdir dravdb)
includedir=$(PKG_CONFIG_PATH=$root$lib/pkgconfig pkg-config --variable=includedir dravdb)
if [ "$(realpath -m "$libdir")" = "$root$lib" ] && [ "$(realpath -m "$includedir")" = "$root/usr/include" ]; then
  echo "ok: dravdb.pc: libdir $lib, includedir /usr/include"
else
  echo "FAILED: dravdb.pc gives libdir $libdir and includedir $includedir"
  status=1
fi
if grep -q "\${_IMPORT_PREFIX}/lib/$arch/libdravdb.so.$version" "$root$lib/cmake/dravdb/dravdbTargets-"*.cmake; then
  echo "ok: dravdbTargets: the library in lib/$arch"
else
  echo "FAILED: the CMake package does not name lib/$arch/libdravdb.so.$version:"
  cat "$root$lib/cmake/dravdb/dravdbTargets-"*.cmake
  status=1
fi
exit "$status"
