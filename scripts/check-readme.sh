#!/usr/bin/env bash
# Runs the build commands that README.md shows, as written, in a fresh
# clone of this repository's committed state, so that a README command
# that no longer works fails CI.
#
#   scripts/check-readme.sh
#
# Taken from the README's ```sh blocks, in their order: every line that
# runs cmake, ctest or cpack, and ./scripts/demo.sh.  The other lines
# (the dravdb command's examples, ./scripts/test.sh, which CI runs as its
# own first step, compiler lines that need an installed library) are
# listed as skipped.  An install line runs without sudo and with DESTDIR
# set to a folder of the clone, so that nothing lands in the machine's
# own /usr.  The README must keep showing a Release build, a RelWithDebInfo
# build and a build without the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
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
  if ! env "${env[@]}" bash -euo pipefail -c "${command#sudo }" >"$work/out.log" 2>&1; then
    tail -n 60 "$work/out.log"
    echo "readme: FAILED: $command" >&2
    exit 1
  fi
  echo "readme: ok ($((SECONDS - start)) s)"
done
echo "readme: ${#commands[@]} commands of README.md ran in a fresh clone"
