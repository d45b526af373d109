#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the build commands that README.md shows, as written, in a fresh
# clone of this repository's committed state, so that a README command
# that no longer works fails CI.
#
#   scripts/check-readme.sh                the README's commands, as written
#   scripts/check-readme.sh --list-tests   the same, but a ctest line only
#                                          lists its tests (ctest -N), for
#                                          CI, which has run the suite in
#                                          that configuration already
#
# Taken from the README's ```sh blocks, in their order: every line that
# runs cmake, ctest or cpack, and ./scripts/demo.sh.  The other lines
# (the dravdb command's examples, ./scripts/test.sh, which CI runs as its
# own first step, compiler lines that need an installed library) are
# listed as skipped.  An install line runs without sudo and with DESTDIR
# set to a folder of the clone, so that nothing lands in the machine's
# own /usr.  The README must keep showing a Release build, a RelWithDebInfo
# build and a build without the tests.
#
# The clone lies in a build-readme-* folder of this checkout (ignored by
# git and removed at the end), so that a compiler cache whose base folder
# is the checkout (CCACHE_BASEDIR, as CI sets it) sees the clone's sources
# at the same relative paths as the checkout's and reuses their objects.
set -euo pipefail
cd "$(dirname "$0")/.."

list_tests=0
case ${1:-} in
  '') ;;
  --list-tests) list_tests=1 ;;
  *) echo "usage: $0 [--list-tests]" >&2; exit 2 ;;
esac

work=$(mktemp -d "$PWD/build-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone -q "$PWD" "$work/repo"
cd "$work/repo"

commands=()
in_block=0
while IFS= read -r line; do
  case $line in
    '```sh') in_block=1; continue ;;
    '```'*) in_block=0; continue ;;
  esac
  [ "$in_block" = 1 ] || continue
  # Drop a trailing comment (two blanks or more, then #) and blanks.
  command=$(sed -E 's/[[:space:]]{2,}#.*$//; s/[[:space:]]+$//' <<<"$line")
  case $command in
    '' | '#'*) ;;
    cmake\ * | ctest\ * | 'sudo cmake '* | '(cd '*cpack* | ./scripts/demo.sh) commands+=("$command") ;;
    *) echo "readme: skipped: $command" ;;
  esac
done <README.md

shown=$(printf '%s\n' "${commands[@]}")
need() {
  grep -qE -- "$1" <<<"$shown" || { echo "readme: FAILED: the README shows no $2" >&2; exit 1; }
}
need '^cmake -S .*-DCMAKE_BUILD_TYPE=Release( |$)' "Release build"
need '^cmake -S .*-DCMAKE_BUILD_TYPE=RelWithDebInfo( |$)' "RelWithDebInfo build"
grep -E '^cmake -S ' <<<"$shown" | grep -qv -- '-DDRAVDB_BUILD_TESTS=ON' ||
  { echo "readme: FAILED: the README shows no build without the tests" >&2; exit 1; }

for command in "${commands[@]}"; do
  echo "readme: \$ $command"
  start=$SECONDS
  env=()
  case $command in *' --install '*) env=(DESTDIR="$work/repo/readme-install") ;; esac
  run=${command#sudo }
  listed=0
  case $command in ctest\ *) [ "$list_tests" = 0 ] || { run="$run -N"; listed=1; } ;; esac
  if ! env "${env[@]}" bash -euo pipefail -c "$run" >"$work/out.log" 2>&1; then
    tail -n 60 "$work/out.log"
    echo "readme: FAILED: $command" >&2
    exit 1
  fi
  if [ "$listed" = 1 ]; then
    tests=$(sed -n 's/^Total Tests: //p' "$work/out.log")
    if [ "${tests:-0}" -eq 0 ]; then
      cat "$work/out.log"
      echo "readme: FAILED: $command finds no test" >&2
      exit 1
    fi
    echo "readme: ok, $tests tests listed, not run ($((SECONDS - start)) s)"
  else
    echo "readme: ok ($((SECONDS - start)) s)"
  fi
done
echo "readme: ${#commands[@]} commands of README.md ran in a fresh clone"
