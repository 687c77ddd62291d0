#!/usr/bin/env bash
# The manual pages render without warnings; an install staged with DESTDIR
# holds the four programs and the pages, every file of it is in the install
# manifest, and the installed programs run. The README and the changelog
# name the version of VERSION.
set -euo pipefail
src=$1 build=$2
need() { command -v "$1" >/dev/null || { echo "install test: $1 is not installed (package $2); tools/install-deps test installs it"; exit 1; }; }
need groff groff-base
need man man-db
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
version=$(head -n 1 "$src/VERSION")

for page in "$build/doc/dorvex.1" "$build/doc/dorvex-info.1"; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed on $page: $warnings"; exit 1; }
  [ -z "$warnings" ] || { echo "manual page warnings in $page: $warnings"; exit 1; }
  rendered=$(man -l "$page" 2>&1) || { echo "man -l failed on $page: $rendered"; exit 1; }
  grep -q "EXIT STATUS" <<<"$rendered" || { echo "$page does not render"; exit 1; }
  grep -q "Dorvex $version" <<<"$rendered" || { echo "$page does not carry version $version"; exit 1; }
done
grep -q "Dorvex $version" "$src/README.md" || { echo "README.md does not name version $version"; exit 1; }
grep -q "^## $version" "$src/CHANGELOG.md" || { echo "CHANGELOG.md has no entry for $version"; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
for f in bin/dorvex bin/dorvex3 bin/dorvex16 bin/dorvex-info; do
  [ -x "$stage/usr/$f" ] || { echo "missing $f"; exit 1; }
done
for f in dorvex dorvex3 dorvex16 dorvex-info; do
  [ -e "$stage/usr/share/man/man1/$f.1" ] || { echo "missing man page $f.1"; exit 1; }
done
# Everything installed is in the manifest, so a package manager removes it all.
installed=$(cd "$stage" && find . ! -type d | sed 's/^\.//' | sort)
manifest=$(sort "$build/install_manifest.txt")
[ "$installed" = "$manifest" ] || { echo "install manifest differs from what was installed:"; diff <(echo "$manifest") <(echo "$installed"); exit 1; }
status=0
usage=$("$stage/usr/bin/dorvex16" 2>&1) || status=$?
[ "$status" = 2 ] || { echo "installed program: exit status $status, not 2"; exit 1; }
case "$usage" in Usage:*) ;; *) echo "installed program does not run"; exit 1 ;; esac
echo "install test passed"
