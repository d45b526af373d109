#!/usr/bin/env bash
# Checks that every C, C++, CMake and shell source that git tracks names
# its licence in its first lines, as "SPDX-License-Identifier: MIT" (the
# licence is LICENSE); prints each file that does not and fails.
#
#   scripts/check-spdx.sh           check
#   scripts/check-spdx.sh --fix     add the line where it is missing
#
# The sources: *.c, *.h, *.cpp, *.hpp, *.h.in; CMakeLists.txt, *.cmake,
# *.cmake.in; *.sh and any other file that starts with a shell's #! line.
# --fix writes the line in the file's own comment style: "# ..." for CMake
# and shell (after the #! line), "/* ... */" for a C or C++ file that opens
# with a block comment and for any other .c or .h, "// ..." for the other
# C++ files.  A file that names another licence is reported and left as
# it is.
set -euo pipefail
cd "$(dirname "$0")/.."

tag='SPDX-License-Identifier: MIT'
lines=3  # the tag must stand within the first lines
fix=0
case ${1:-} in
  --fix) fix=1 ;;
  '') ;;
  *) echo "usage: scripts/check-spdx.sh [--fix]" >&2; exit 2 ;;
esac

# style FILE: hash, block or line; nothing for a file that is no source.
style() {
  local file=$1 first
  first=$(head -n 1 "$file" | tr -d '\0')
  case $file in
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.sh) echo hash; return ;;
    *.c | *.h | *.cpp | *.hpp | *.h.in)
      case $first in
        '/*'*) echo block ;;
        '//'*) echo line ;;
        *) case $file in *.c | *.h | *.h.in) echo block ;; *) echo line ;; esac ;;
      esac
      return ;;
  esac
  case $first in '#!'*/sh | '#!'*/bash | '#!'*' sh' | '#!'*' bash') echo hash ;; esac
}

missing=0 fixed=0 other=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  kind=$(style "$file")
  [ -n "$kind" ] || continue
  head -n "$lines" "$file" | grep -qF "$tag" && continue
  if head -n "$lines" "$file" | grep -q 'SPDX-License-Identifier:'; then
    echo "check-spdx: $file names another licence"
    other=$((other + 1))
    continue
  fi
  if [ "$fix" = 0 ]; then
    echo "check-spdx: $file has no '$tag' in its first $lines lines"
    missing=$((missing + 1))
    continue
  fi
  case $kind in
    hash) line="# $tag" ;;
    block) line="/* $tag */" ;;
    line) line="// $tag" ;;
  esac
  tmp=$(mktemp)
  if [ "$kind" = hash ] && head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; printf '%s\n' "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$file"; } >"$tmp"
  fi
  # Keep the file's mode (scripts stay executable).
  cat "$tmp" >"$file"
  rm -f "$tmp"
  echo "check-spdx: added to $file"
  fixed=$((fixed + 1))
done < <(git ls-files -z)

if [ "$fix" = 1 ]; then
  echo "check-spdx: added the line to $fixed files"
elif [ "$missing" = 0 ] && [ "$other" = 0 ]; then
  echo "check-spdx: every source names its licence"
fi
[ "$missing" = 0 ] && [ "$other" = 0 ]
