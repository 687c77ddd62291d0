#!/usr/bin/env bash
# Two builds of one source in two folders of different names and depths,
# without SOURCE_DATE_EPOCH and without git, give the same Linux packages
# byte for byte; their files carry the date of CHANGELOG.md's newest entry.
#   tests/reproducible_test.sh SOURCE_DIR [JOBS]
set -euo pipefail
src=$(cd "$1" && pwd) jobs=${2:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# The source's own files: those git knows of where it is a checkout.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  files() { git -C "$src" ls-files --cached --others --exclude-standard; }
else
  files() { cd "$src" && find . -path './build*' -prune -o -type f -print; }
fi
for tree in a/dorvex other/folder/dorvex-copy; do
  mkdir -p "$work/$tree"
  (files | (cd "$src" && tar -cf - -T -)) | tar -xf - -C "$work/$tree"
  (cd "$work/$tree" &&
   cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_TESTS=OFF -DDORVEX_WERROR=ON >"$work/log" 2>&1 &&
   cmake --build build -j "$jobs" >>"$work/log" 2>&1 &&
   cd build && cpack -G "DEB;TGZ" >>"$work/log" 2>&1) || { tail -n 40 "$work/log"; exit 1; }
done
version=$(head -n 1 "$src/VERSION")
fails=0
for f in "dorvex_${version}_amd64.deb" "dorvex-${version}-Linux.tar.gz"; do
  one=$work/a/dorvex/build/$f two=$work/other/folder/dorvex-copy/build/$f
  if cmp -s "$one" "$two"; then
    echo "$f: the same $(stat -c %s "$one") bytes"
  else
    echo "$f differs between the two builds:"; cmp "$one" "$two" || true; fails=1
  fi
done
for p in dorvex dorvex3 dorvex16 dorvex-info; do
  cmp -s "$work/a/dorvex/build/$p" "$work/other/folder/dorvex-copy/build/$p" || { echo "the program $p differs"; fails=1; }
done
# The date: that of the newest entry of CHANGELOG.md, at midnight UTC.
day=$(sed -n 's/^## [^ ]* (\([0-9-]*\))$/\1/p' "$src/CHANGELOG.md" | head -n 1)
dates=$(dpkg-deb --fsys-tarfile "$work/a/dorvex/build/dorvex_${version}_amd64.deb" | TZ=UTC tar -tv --full-time | awk '{print $4, $5}' | sort -u)
[ "$dates" = "$day 00:00:00" ] || { echo "the .deb's files are dated $dates, not $day"; fails=1; }
[ "$fails" = 0 ] && echo "reproducible build test passed"
exit "$fails"
