#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds dravdb and shows the dravdb command at work on an SQLite database
# (no server needed): a table of sample rows, a few queries, and a LIKE
# template whose value holds the wildcards % and _ literally.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build
# Only the library and the command: no test framework needed.  A folder of
# its own, so that the README's build/ and the tests' build-test/ keep
# their settings.
build=build-demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dravdb_cli >/dev/null

dravdb=./$build/tools/dravdb
db=${DEMO_DB:-$PWD/$build/demo.db}
rm -f "$db"

show() {
  printf '\n$ dravdb'
  for a in "$@"; do case $a in *[\ \'%]*) printf " \"%s\"" "$a" ;; *) printf ' %s' "$a" ;; esac; done
  printf '\n'
  "$dravdb" "$@"
}

"$dravdb" --create "$db" >/dev/null <<'SQL'
CREATE TABLE product (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, note TEXT);
INSERT INTO product VALUES (1, 'Tea, green', 4.5, NULL);
INSERT INTO product VALUES (2, 'O''Brien''s shortbread', 3.2, 'bestseller');
INSERT INTO product VALUES (3, 'Coupon 50%_off', 0, 'the name holds % and _');
INSERT INTO product VALUES (4, 'Coupon 50 percent off', 0, NULL);
INSERT INTO product VALUES (5, 'Coffee', 7.9, 'dark roast');
SQL

show "$db" "SELECT id, name, price, note FROM product ORDER BY id"
show --limit 2 --offset 1 "$db" "SELECT id, name FROM product ORDER BY price DESC"
show --json "$db" "SELECT id, note FROM product WHERE price > 4"
# The value's % and _ are matched literally; only the template's own % are wildcards.
show --template "SELECT id, name FROM product WHERE name LIKE '%@DRAV:LVAR%'" "$db" "50%_"
show --print --template "SELECT id FROM product WHERE name = '@DRAV:VAR' AND price < @DRAV:INT" "$db" "O'Brien's shortbread" 5
# Bound parameters: the value never passes through SQL text.
show "$db" 'SELECT id, price FROM product WHERE name = $1' --param "O'Brien's shortbread"
