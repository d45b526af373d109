#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the C and C++ sources follow .clang-format (clang-format-14);
# prints what differs and fails when any file does.  To fix a file:
#   clang-format-14 -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: no clang-format found; install the Debian package clang-format-14" >&2
  exit 1
fi
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 "$format" --dry-run --Werror
echo "check-format: every source follows .clang-format"
