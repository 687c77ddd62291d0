#!/usr/bin/env bash
# make package's Linux packages: the .deb holds the programs and the pages
# under /usr, with the version of VERSION, and the programs run from it;
# the .tar.gz holds the same files.
set -euo pipefail
src=$1 build=$2
command -v dpkg-deb >/dev/null || { echo "package test: dpkg-deb is not installed (package dpkg); it is part of every Debian system"; exit 1; }
command -v dpkg-shlibdeps >/dev/null || { echo "package test: dpkg-shlibdeps is not installed (package dpkg-dev); tools/install-deps test installs it"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(head -n 1 "$src/VERSION")

(cd "$build" && cpack -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "package version is not $version"; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want=$(printf '%s\n' ./usr/bin/dorvex ./usr/bin/dorvex16 ./usr/bin/dorvex3 ./usr/bin/dorvex-info \
  ./usr/share/man/man1/dorvex.1 ./usr/share/man/man1/dorvex16.1 ./usr/share/man/man1/dorvex3.1 \
  ./usr/share/man/man1/dorvex-info.1 | sort)
[ "$files" = "$want" ] || { echo "the .deb holds:"; echo "$files"; exit 1; }
tgz=$(tar -tzf "$work"/out/*.tar.gz | grep -v '/$' | sed 's|^[^/]*/|./usr/|' | sort)
[ "$tgz" = "$want" ] || { echo "the .tar.gz holds:"; echo "$tgz"; exit 1; }

# The programs run from the unpacked package: the sample base's General area.
root="$work/root"
dpkg-deb -x "$deb" "$root"
mkdir -p "$work/base/out" && cp "$src"/examples/* "$work/base/"
out=$(cd "$work/base" && "$root/usr/bin/dorvex3" General out | tr -d '\r')
[ "$out" = "$(printf 'Dorvex v1.0a Begin\n3 messages processed\nDorvex End.')" ] || { echo "packaged dorvex3 said: $out"; exit 1; }
[ "$(ls "$work/base/out" | wc -l)" = 3 ] || { echo "packaged dorvex3 wrote no dumps"; exit 1; }
listed=$(cd "$work/base" && "$root/usr/bin/dorvex-info" list General | wc -l)
[ "$listed" = 6 ] || { echo "packaged dorvex-info listed $listed lines"; exit 1; }
echo "package test passed"
