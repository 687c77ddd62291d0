#!/usr/bin/env bash
# The manual pages render without warnings; an install staged with DESTDIR
# holds the four programs, the compressed pages, the licence, the changelog,
# the examples and the completion, every file of it is in the install
# manifest, the examples' systemd units pass systemd's own check, and the
# installed programs run. The README and the changelog name the version of
# VERSION.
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
# The Windows text pages, made by the Windows build's own rule: no warning,
# CR LF line ends, the glyphs of code page 1252 where the page has them.
for page in dorvex dorvex-info; do
  cmake -DGROFF="$(command -v groff)" -DIN="$build/doc/$page.1" -DOUT="$stage/$page.txt" \
        -P "$src/cmake/manual-text.cmake" >"$stage/log" 2>&1 || { echo "the text page of $page:"; cat "$stage/log"; exit 1; }
  ! LC_ALL=C grep -aq $'[^\r]$' "$stage/$page.txt" || { echo "$page.txt has lines without CR LF"; exit 1; }
done
LC_ALL=C grep -aq $'0x01, \xb6 for 0x14, \xa7 for 0x15' "$stage/dorvex-info.txt" ||
  { echo "dorvex-info.txt lacks the pilcrow and the section sign:"; LC_ALL=C grep -a 'for 0x14' "$stage/dorvex-info.txt"; exit 1; }
rm "$stage"/*.txt "$stage/log"
# Each page points to the other.
for pair in dorvex:dorvex-info dorvex-info:dorvex; do
  man -l "$build/doc/${pair%:*}.1" 2>/dev/null | sed -n '/^SEE ALSO/,/^[A-Z]/p' | grep -q "${pair#*:}(1)" ||
    { echo "${pair%:*}(1) has no SEE ALSO of ${pair#*:}(1)"; exit 1; }
done
grep -q "Dorvex $version" "$src/README.md" || { echo "README.md does not name version $version"; exit 1; }
grep -q "^## $version" "$src/CHANGELOG.md" || { echo "CHANGELOG.md has no entry for $version"; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
for f in bin/dorvex bin/dorvex3 bin/dorvex16 bin/dorvex-info; do
  [ -x "$stage/usr/$f" ] || { echo "missing $f"; exit 1; }
done
for f in dorvex dorvex3 dorvex16 dorvex-info; do
  page="$stage/usr/share/man/man1/$f.1.gz"
  [ -e "$page" ] || { echo "missing man page $f.1.gz"; exit 1; }
  gzip -t "$page" || { echo "$f.1.gz is not compressed"; exit 1; }
done
for f in dorvex3 dorvex16; do
  [ "$(readlink "$stage/usr/share/man/man1/$f.1.gz")" = dorvex.1.gz ] || { echo "$f.1.gz is no link to dorvex.1.gz"; exit 1; }
done
# The licence: the MIT text of LICENSE in Debian's machine-readable form.
copyright="$stage/usr/share/doc/dorvex/copyright"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  { echo "copyright is not in the machine-readable format"; exit 1; }
grep -qx 'Copyright: 2026 the Dorvex developers' "$copyright" || { echo "copyright names no holder"; exit 1; }
grep -qx 'Copyright (c) 2026 the Dorvex developers' "$src/LICENSE" || { echo "LICENSE names no holder"; exit 1; }
licence_terms=$(tail -n +5 "$src/LICENSE")
copied_terms=$(awk 'terms { sub(/^ /, ""); sub(/^\.$/, ""); print } /^License: Expat$/ && ++seen == 2 { terms = 1 }' "$copyright")
[ "$copied_terms" = "$licence_terms" ] || { echo "copyright's licence text is not LICENSE's:"; diff <(echo "$licence_terms") <(echo "$copied_terms"); exit 1; }
grep -q 'LICENSE' "$src/README.md" || { echo "README.md does not name the licence"; exit 1; }
# The changelog in Debian's form, with this version's entry.
zcat "$stage/usr/share/doc/dorvex/changelog.gz" | head -n 1 | grep -qx "dorvex ($version) unstable; urgency=medium" ||
  { echo "changelog.gz has no entry for $version"; exit 1; }
for f in dorvex-nightly dorvex-export.conf dorvex-export@.service dorvex-export@.timer dorvex-news.socket dorvex-news@.service \
         dorvex-newsd.socket dorvex-newsd.service; do
  [ -f "$stage/usr/share/doc/dorvex/examples/$f" ] || { echo "missing example $f"; exit 1; }
done
# The cron script runs where it is copied to: its run bit, and none for the rest.
for f in dorvex-nightly:755 dorvex-export.conf:644 dorvex-export@.service:644 dorvex-export@.timer:644; do
  mode=$(stat -c %a "$stage/usr/share/doc/dorvex/examples/${f%:*}")
  [ "$mode" = "${f#*:}" ] || { echo "example ${f%:*} is installed with mode $mode, not ${f#*:}"; exit 1; }
done
completions="$stage/usr/share/bash-completion/completions"
[ -f "$completions/dorvex-info" ] && [ -f "$completions/dorvex" ] || { echo "missing a completion"; exit 1; }
for f in dorvex3 dorvex16; do
  [ "$(readlink "$completions/$f")" = dorvex ] || { echo "the completion of $f is no link to dorvex's"; exit 1; }
done
# The units as an instance of the template, with the installed manual page.
if command -v systemd-analyze >/dev/null; then
  units=$(mktemp -d)
  # One pair of units, verified with the installed manual page.
  verify() {
    verdict=$(MANPATH="$stage/usr/share/man" systemd-analyze verify "$units/$1" "$units/$2" 2>&1) ||
      { echo "systemd-analyze verify: $verdict"; rm -rf "$units"; exit 1; }
  }
  cp "$stage"/usr/share/doc/dorvex/examples/dorvex-export@.* "$stage"/usr/share/doc/dorvex/examples/dorvex-news* "$units/"
  verify dorvex-export@General.service dorvex-export@General.timer
  verify dorvex-news.socket dorvex-news@1.service
  verify dorvex-newsd.socket dorvex-newsd.service
  rm -rf "$units"
else
  echo "install test: systemd-analyze is not installed (package systemd): the examples' units are not verified"
fi
# Everything installed is in the manifest, so a package manager removes it all.
installed=$(cd "$stage" && find . ! -type d | sed 's/^\.//' | sort)
manifest=$(sort "$build/install_manifest.txt")
[ "$installed" = "$manifest" ] || { echo "install manifest differs from what was installed:"; diff <(echo "$manifest") <(echo "$installed"); exit 1; }
status=0
usage=$("$stage/usr/bin/dorvex16" 2>&1) || status=$?
[ "$status" = 2 ] || { echo "installed program: exit status $status, not 2"; exit 1; }
case "$usage" in Usage:*) ;; *) echo "installed program does not run"; exit 1 ;; esac
# Uninstalling removes every file and Dorvex's own folders, and nothing else.
mkdir -p "$stage/usr/share/doc/other" && touch "$stage/usr/share/doc/other/kept"
DESTDIR="$stage" cmake --build "$build" --target uninstall >/dev/null
left=$(cd "$stage" && find . | sort)
want=$(printf '%s\n' . ./usr ./usr/bin ./usr/share ./usr/share/bash-completion ./usr/share/bash-completion/completions \
  ./usr/share/doc ./usr/share/doc/other ./usr/share/doc/other/kept ./usr/share/man ./usr/share/man/man1 | sort)
[ "$left" = "$want" ] || { echo "after the uninstall:"; diff <(echo "$want") <(echo "$left"); exit 1; }
echo "install test passed"
