#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages of the build tree (cpack -G DEB, into a
# temporary folder) and checks with dpkg-deb where their files land:
# Debian's layout, the library and its pkg-config and CMake files in
# /usr/lib/<multiarch>, headers in /usr/include, the command in /usr/bin,
# the manual pages of doc/ with the package of their section; and that
# every package carries /usr/share/doc/<package>/copyright, in Debian's
# machine-readable form with the text of LICENSE, and changelog.gz, the
# project's CHANGELOG.md compressed without a name or a time.
#
#   packages.sh BUILD MULTIARCH VERSION SOURCE
set -euo pipefail
build=$1 arch=$2 version=$3 source=$4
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
  /usr/include/dravdb/checks.hpp /usr/include/dravdb/result.hpp /usr/include/dravdb/statement.hpp /usr/include/dravdb/batch.hpp \
  /usr/include/dravdb/database.hpp /usr/include/dravdb/pool.hpp /usr/include/dravdb/bulk.hpp \
  /usr/include/dravdb/notify.hpp /usr/include/dravdb/log.hpp
expect dravdb-tools /usr/bin/dravdb
# Manual pages: section 3 with the headers, section 1 with the command.
for page in "$source"/doc/*.[0-9]; do
  [ -e "$page" ] || continue
  name=$(basename "$page")
  case $name in
    *.1) expect dravdb-tools "/usr/share/man/man1/$name.gz" ;;
    *.3) expect libdravdb-dev "/usr/share/man/man3/$name.gz" ;;
    *) echo "FAILED: no package takes the manual page doc/$name"; status=1 ;;
  esac
done
for package in "libdravdb$major" libdravdb-dev dravdb-tools; do
  expect "$package" "/usr/share/doc/$package/copyright" "/usr/share/doc/$package/changelog.gz"
done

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

# The copyright files, read as Debian's format has them: paragraphs of
# fields, a field's later lines indented, " ." an empty line of its text.
for package in "libdravdb$major" libdravdb-dev dravdb-tools; do
  if python3 - "$root/usr/share/doc/$package/copyright" "$source/LICENSE" <<'PY'; then
import re, sys
paragraphs, fields, name = [], {}, None
for number, line in enumerate(open(sys.argv[1], encoding="utf-8").read().split("\n"), 1):
    if not line.strip():
        if fields:
            paragraphs.append(fields)
        fields, name = {}, None
    elif line[0] in " \t":
        if name is None:
            sys.exit(f"line {number}: a continuation line outside a field")
        fields[name] += "\n" + ("" if line.strip() == "." else line[1:])
    else:
        m = re.match(r"([!-9;-~][!-9;-~]*):[ \t]*(.*)$", line)
        if not m or m.group(1)[0] in "#-" or m.group(1) in fields:
            sys.exit(f"line {number}: not a field: {line}")
        name = m.group(1)
        fields[name] = m.group(2).strip()
if fields:
    paragraphs.append(fields)
# LICENSE: its copyright line, then the licence's text.
license = open(sys.argv[2], encoding="utf-8").read()
holder, text = re.search(r"\nCopyright \(c\) ([^\n]+)\n\n(.*)", license, re.S).groups()
if paragraphs[0].get("Format") != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
    sys.exit("the first paragraph has no Format field of the 1.0 format")
files = [p for p in paragraphs if p.get("Files") == "*"]
if len(files) != 1 or files[0].get("Copyright") != holder or files[0].get("License") != "Expat":
    sys.exit(f"no Files: * paragraph with Copyright: {holder} and License: Expat")
texts = [p["License"] for p in paragraphs if "Files" not in p and p.get("License", "").startswith("Expat\n")]
if len(texts) != 1 or texts[0].split("\n", 1)[1] != text.strip():
    sys.exit("no License: Expat paragraph with the text of LICENSE")
PY
    echo "ok: $package: copyright in Debian's format, Expat, the text of LICENSE"
  else
    echo "FAILED: $package: /usr/share/doc/$package/copyright (above)"
    status=1
  fi
  changelog=$root/usr/share/doc/$package/changelog.gz
  # gzip -9n: no file name (flag byte 0) and no time (four zero bytes).
  header=$(od -An -tu1 -j3 -N5 "$changelog" | tr -s ' ')
  if gzip -dc "$changelog" | cmp -s - "$source/CHANGELOG.md" && [ "$header" = " 0 0 0 0 0" ] &&
    gzip -dc "$changelog" | grep -qxF "## $version"; then
    echo "ok: $package: changelog.gz is CHANGELOG.md, with $version, compressed without name or time"
  else
    echo "FAILED: $package: changelog.gz is not CHANGELOG.md with a '## $version' entry, gzip -9n (header:$header)"
    status=1
  fi
done
exit "$status"
