#!/usr/bin/env bash
# The manual page renders without warnings, and an install staged with
# DESTDIR holds the three programs and the page.
set -euo pipefail
src=$1 build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

warnings=$(groff -man -ww -z "$src/doc/dorvex.1" 2>&1)
[ -z "$warnings" ] || { echo "manual page warnings: $warnings"; exit 1; }
man -l "$src/doc/dorvex.1" 2>/dev/null | grep -q "EXIT STATUS" || { echo "manual page does not render"; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
for f in bin/dorvex bin/dorvex3 bin/dorvex16; do
  [ -x "$stage/usr/$f" ] || { echo "missing $f"; exit 1; }
done
for f in dorvex dorvex3 dorvex16; do
  [ -e "$stage/usr/share/man/man1/$f.1" ] || { echo "missing man page $f.1"; exit 1; }
done
usage=$("$stage/usr/bin/dorvex16" 2>&1 || true)
case "$usage" in Usage:*) ;; *) echo "installed program does not run"; exit 1 ;; esac
echo "install test passed"
