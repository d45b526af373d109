#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the manual pages of doc/ (dravdb.3 for the library, and the
# command's section 1 pages): groff formats each with every warning on
# (-ww) and gives none; each page's .TH names its file; and dravdb(3)
# names every call of the task index that opens dravdb.h, so that the
# page's map follows the header when a section is added.  Given the built
# command, dravdb(1)'s OPTIONS list the same options as `dravdb --help`,
# both ways.
#
#   man_pages.sh SOURCE [DRAVDB]
set -euo pipefail
source=$1
command=${2:-}
command -v groff >/dev/null || { echo "FAILED: no groff (Debian package groff-base)"; exit 1; }

status=0
pages=0
for page in "$source"/doc/*.1 "$source"/doc/*.3; do
  [ -e "$page" ] || continue
  pages=$((pages + 1))
  name=$(basename "$page")
  # A page whose first line is '\" t has tables, which man runs through tbl.
  preprocess=()
  if head -n 1 "$page" | grep -q "^'\\\\\" .*t"; then preprocess=(-t); fi
  warnings=$(groff "${preprocess[@]}" -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAILED: groff -man -ww warns about doc/$name:"
    echo "$warnings"
    status=1
  else
    echo "ok: doc/$name: no groff warning"
  fi
  stem=${name%.*} section=${name##*.}
  if grep -qE "^\.TH ${stem^^} ${section} " "$page"; then
    echo "ok: doc/$name: .TH ${stem^^} $section"
  else
    echo "FAILED: doc/$name has no '.TH ${stem^^} $section' line"
    status=1
  fi
done
[ "$pages" -gt 0 ] || { echo "FAILED: no manual page in $source/doc"; exit 1; }

# The header's index: the lines after "The sections below, by task" up to
# the comment's next empty line.
calls=$(awk '/The sections below, by task/ {on = 1; next} on && /^ \*$/ {if (seen) exit; next} on {seen = 1; print}' \
  "$source/include/dravdb.h" | grep -oE '(DRAVDB|EscapeCondition)[A-Za-z0-9_]*' | sort -u)
[ -n "$calls" ] || { echo "FAILED: no task index found at the top of include/dravdb.h"; exit 1; }
missing=$(for call in $calls; do grep -qw -- "$call" "$source/doc/dravdb.3" || echo "$call"; done)
if [ -n "$missing" ]; then
  echo "FAILED: dravdb(3) does not name these calls of dravdb.h's task index:" $missing
  status=1
else
  echo "ok: dravdb(3) names the $(wc -w <<<"$calls") calls of dravdb.h's task index"
fi

# The options of dravdb --help (its lines that begin with an option) and
# those of the .TP items of dravdb(1)'s OPTIONS section, each as -X and
# --name.
if [ -n "$command" ]; then
  help_options=$("$command" --help | grep -E '^ +(-[A-Za-z0-9], )?--[a-z]' |
    grep -oE '(^| )--?[A-Za-z0-9][A-Za-z0-9-]*' | tr -d ' ' | sort -u)
  page_options=$(awk '/^\.SH / {on = ($2 == "OPTIONS"); next} /^\.SS / {on = 0} on && item {print; item = 0}
                      on && /^\.TP/ {item = 1}' "$source/doc/dravdb.1" | sed 's/\\-/-/g' |
    grep -oE '(^|[ "])--?[A-Za-z0-9][A-Za-z0-9-]*' | tr -d ' "' | sort -u)
  [ -n "$help_options" ] || { echo "FAILED: no option found in $command --help"; exit 1; }
  only_help=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
  only_page=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
  if [ -n "$only_help$only_page" ]; then
    [ -z "$only_help" ] || echo "FAILED: dravdb --help has options that dravdb(1) does not list:" $only_help
    [ -z "$only_page" ] || echo "FAILED: dravdb(1) lists options that dravdb --help does not have:" $only_page
    status=1
  else
    echo "ok: dravdb(1) and dravdb --help list the same $(wc -l <<<"$help_options") options"
  fi
fi
exit "$status"
