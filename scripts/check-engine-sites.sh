#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that no code outside an engine's own place names an engine: a new
# engine is then one new directory and one registry line, not an edit in
# every file that decides by engine.  Prints each offending line and fails
# when there is one.
#
#   scripts/check-engine-sites.sh
#
# Looked at: the C and C++ files of src/, include/ and tools/ that git
# tracks.  Allowed to name an engine: the engine directories src/sqlite/
# and src/pgsql/ (and src/mysql/, src/mariadb/, the names kept for the
# next engines), the public headers in include/, and the engine registry,
# a file named engine*, engines* or registry* (.cpp, .h, .hpp).  Comment
# lines are not code and are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

# What names an engine: its type codes, its tables and entry points, its
# source folder, its C++ enumerator, and the URI schemes that select it.
pattern='DRAVDB_SQLITE|DRAVDB_PGSQL|kSqlite[A-Za-z]*|kPgsql[A-Za-z]*|SQLITE[A-Z][A-Za-z]*\(|PGSQL[A-Z][A-Za-z]*\('
pattern+='|SQLITE[A-Z][A-Za-z]*,|PGSQL[A-Z][A-Za-z]*,|pgsql/|sqlite/|Engine::sqlite|Engine::pgsql'
pattern+='|"postgresql://"|"postgres://"|"file:"'
engine_dirs='^src/(sqlite|pgsql|mysql|mariadb)/'
allowed='^include/|(engines?|registry)[a-z_]*\.(cpp|h|hpp)$'
# A line whose text starts a comment: //, /* or the * of a comment block.
comment=':[0-9]+:[[:space:]]*(/?\*|//)'

found=$(git ls-files -- src include tools | grep -E '\.(c|cc|cpp|h|hpp)$' | grep -Ev "$engine_dirs" |
  grep -Ev "$allowed" | xargs -r grep -nE -- "$pattern" | grep -vE "$comment" || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "check-engine-sites: FAILED: $(wc -l <<<"$found") lines name an engine outside its directory," \
       "the engine registry and include/" >&2
  exit 1
fi
echo "check-engine-sites: no engine is named outside its directory, the engine registry and include/"
