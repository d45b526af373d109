#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds the C and
# C++ examples against it twice, with pkg-config and with find_package,
# and runs every program on a new SQLite file.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libdravdb.so.1' | head -n 1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
export LD_LIBRARY_PATH=$libdir

# pkg-config
cc -std=c11 -Wall -Wextra -Werror "$source/examples/quickstart.c" $(pkg-config --cflags --libs dravdb) -o "$work/pc_c"
c++ -std=c++20 -Wall -Wextra -Werror "$source/examples/quickstart.cpp" $(pkg-config --cflags --libs dravdb) -o "$work/pc_cpp"

# find_package
cmake -S "$source/tests/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLES="$source/examples" >/dev/null
cmake --build "$work/cm" >/dev/null

for program in "$work/pc_c" "$work/pc_cpp" "$work/cm/quickstart_c" "$work/cm/quickstart_cpp"; do
  out=$("$program" "$work/$(basename "$program").db")
  grep -q "O'Brien" <<<"$out" || { echo "$program printed:"; echo "$out"; exit 1; }
  echo "ok: $program"
done
# The installed command finds its library through its run path.  A hang
# fails the test after a minute instead of holding the suite.
timeout 60 "$prefix/bin/dravdb" --create "$work/cli.db" "SELECT 1 + 1 AS two" | grep -q 2
echo "ok: installed dravdb"
