#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a temporary prefix, then builds the C and
# C++ examples against it twice, with pkg-config and with find_package,
# and runs every program on a new SQLite file.
#
#   consumer.sh BUILD SOURCE VERSION
#
# VERSION is the version that the build states: a small C99 program, built
# both ways, checks that the installed header's macros (dravdb_version.h,
# installed beside dravdb.h) and the installed library both give it.
set -euo pipefail
build=$1 source=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name "libdravdb.so.${version%%.*}" | head -n 1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
export LD_LIBRARY_PATH=$libdir
[ -f "$prefix/include/dravdb_version.h" ] || { echo "dravdb_version.h is not installed beside dravdb.h"; exit 1; }
# Every header of the source tree is installed, in the same folder under
# include/ (the C++ layer's parts in include/dravdb/), and nothing else.
headers=$(cd "$source/include" && find . -type f | sort)
installed=$(cd "$prefix/include" && find . -type f ! -name dravdb_version.h | sort)
[ "$installed" = "$headers" ] || { echo "the installed headers are not those of include/:"; diff <(echo "$headers") <(echo "$installed"); exit 1; }
echo "ok: the headers of include/ installed as they lie"
# The licence and the changelog beside each part, as the packages have
# them, and the manual pages of doc/.
for doc in libdravdb${version%%.*} libdravdb-dev dravdb-tools; do
  for file in copyright changelog.gz; do
    [ -f "$prefix/share/doc/$doc/$file" ] || { echo "share/doc/$doc/$file is not installed"; exit 1; }
  done
done
for page in "$source"/doc/*.[0-9]; do
  [ -e "$page" ] || continue
  name=$(basename "$page")
  [ -f "$prefix/share/man/man${name##*.}/$name.gz" ] || { echo "share/man/man${name##*.}/$name.gz is not installed"; exit 1; }
done
echo "ok: the licence, the changelog and the manual pages installed"

cat >"$work/version.c" <<'C'
#include <stdio.h>

#include <dravdb.h>

int main(void) {
    printf("%d.%d.%d %s %s\n", DRAVDB_VERSION_MAJOR, DRAVDB_VERSION_MINOR, DRAVDB_VERSION_PATCH,
           DRAVDB_VERSION_STRING, DRAVDBVersionGet());
    return 0;
}
C

# pkg-config
cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/version.c" $(pkg-config --cflags --libs dravdb) -o "$work/pc_version"
cc -std=c11 -Wall -Wextra -Werror "$source/examples/quickstart.c" $(pkg-config --cflags --libs dravdb) -o "$work/pc_c"
c++ -std=c++20 -Wall -Wextra -Werror "$source/examples/quickstart.cpp" $(pkg-config --cflags --libs dravdb) -o "$work/pc_cpp"

# find_package; the project sets no C++ standard, dravdb::dravdb brings it.
cmake -S "$source/tests/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLES="$source/examples" \
  -DVERSION_PROBE="$work/version.c" >/dev/null
cmake --build "$work/cm" >/dev/null

for program in "$work/pc_version" "$work/cm/version_c"; do
  out=$("$program")
  [ "$out" = "$version $version $version" ] || { echo "$program printed '$out', not $version three times"; exit 1; }
  echo "ok: $program: $version"
done
for program in "$work/pc_c" "$work/pc_cpp" "$work/cm/quickstart_c" "$work/cm/quickstart_cpp"; do
  out=$("$program" "$work/$(basename "$program").db")
  grep -q "O'Brien" <<<"$out" || { echo "$program printed:"; echo "$out"; exit 1; }
  echo "ok: $program"
done
# The installed command finds its library through its run path.  A hang
# fails the test after a minute instead of holding the suite.
timeout 60 "$prefix/bin/dravdb" --create "$work/cli.db" "SELECT 1 + 1 AS two" | grep -q 2
echo "ok: installed dravdb"
