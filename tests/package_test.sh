#!/usr/bin/env bash
# make package's Linux packages: the .deb holds the programs, the pages, the
# licence, the changelog, the examples and the completion under /usr, with
# the version of VERSION; lintian finds nothing to say against it;
# hardening-check finds every program hardened; the programs run from it;
# the .tar.gz holds the same files.
set -euo pipefail
src=$1 build=$2
need() { command -v "$1" >/dev/null || { echo "package test: $1 is not installed (package $2); tools/install-deps test installs it"; exit 1; }; }
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need lintian lintian
need hardening-check devscripts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(head -n 1 "$src/VERSION")

(cd "$build" && cpack -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "package version is not $version"; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want=$(printf '%s\n' ./usr/bin/dorvex ./usr/bin/dorvex16 ./usr/bin/dorvex3 ./usr/bin/dorvex-info \
  ./usr/share/man/man1/dorvex.1.gz ./usr/share/man/man1/dorvex16.1.gz ./usr/share/man/man1/dorvex3.1.gz \
  ./usr/share/man/man1/dorvex-info.1.gz ./usr/share/doc/dorvex/copyright ./usr/share/doc/dorvex/changelog.gz \
  ./usr/share/doc/dorvex/examples/dorvex-nightly ./usr/share/doc/dorvex/examples/dorvex-export.conf \
  './usr/share/doc/dorvex/examples/dorvex-export@.service' './usr/share/doc/dorvex/examples/dorvex-export@.timer' \
  ./usr/share/doc/dorvex/examples/dorvex-news.socket './usr/share/doc/dorvex/examples/dorvex-news@.service' \
  ./usr/share/doc/dorvex/examples/dorvex-newsd.socket ./usr/share/doc/dorvex/examples/dorvex-newsd.service \
  ./usr/share/bash-completion/completions/dorvex-info ./usr/share/bash-completion/completions/dorvex \
  ./usr/share/bash-completion/completions/dorvex3 ./usr/share/bash-completion/completions/dorvex16 | sort)
[ "$files" = "$want" ] || { echo "the .deb holds:"; echo "$files"; exit 1; }
modes=$(dpkg-deb -c "$deb" | awk '$6 ~ /examples\/./ {print $1, $6}' | sort)
want_modes=$(printf '%s\n' '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-export.conf' \
  '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-export@.service' \
  '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-export@.timer' \
  '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-news.socket' \
  '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-news@.service' \
  '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-newsd.socket' \
  '-rw-r--r-- ./usr/share/doc/dorvex/examples/dorvex-newsd.service' \
  '-rwxr-xr-x ./usr/share/doc/dorvex/examples/dorvex-nightly' | sort)
[ "$modes" = "$want_modes" ] || { echo "the .deb's examples have the modes:"; echo "$modes"; exit 1; }
tgz=$(tar -tzf "$work"/out/*.tar.gz | grep -v '/$' | sed 's|^[^/]*/|./usr/|' | sort)
[ "$tgz" = "$want" ] || { echo "the .tar.gz holds:"; echo "$tgz"; exit 1; }

# Debian's own checker: no error, no warning, and none of the tags lintian
# gives only when asked (-I --pedantic) either.
tags=$(lintian -I --pedantic "$deb" 2>&1 | grep -E '^[EWIPX]: ' || true)
[ -z "$tags" ] || { echo "lintian says:"; echo "$tags"; exit 1; }

root="$work/root"
dpkg-deb -x "$deb" "$root"
# Every program hardened. The control-flow property goes into a program only
# when every object linked in has it; where the C library's start files have
# none (Debian 12), no program can have it: that check is left out there,
# and the program's own code is checked for the instructions it needs.
cet_skip=""
if ! readelf -n "$(c++ -print-file-name=Scrt1.o)" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  cet_skip=--nocfprotection
  echo "package test: the C library's start files carry no control-flow property; hardening-check leaves that check out"
fi
for p in dorvex dorvex3 dorvex16 dorvex-info; do
  hardening-check $cet_skip "$root/usr/bin/$p" >"$work/hardening" 2>&1 || { cat "$work/hardening"; exit 1; }
  if [ -n "$cet_skip" ] && [ "$(objdump -d "$root/usr/bin/$p" | grep -c endbr64)" -lt 100 ]; then
    echo "$p: its code is not built for control-flow protection"; exit 1
  fi
  ! readelf -S "$root/usr/bin/$p" | grep -q '\.comment' || { echo "$p keeps its .comment section"; exit 1; }
done

# The programs run from the unpacked package: the sample base's General area.
mkdir -p "$work/base/out" && cp "$src"/examples/* "$work/base/"
out=$(cd "$work/base" && "$root/usr/bin/dorvex3" General out | tr -d '\r')
[ "$out" = "$(printf 'Dorvex v1.0a Begin\n3 messages processed\nDorvex End.')" ] || { echo "packaged dorvex3 said: $out"; exit 1; }
[ "$(ls "$work/base/out" | wc -l)" = 3 ] || { echo "packaged dorvex3 wrote no dumps"; exit 1; }
listed=$(cd "$work/base" && "$root/usr/bin/dorvex-info" list General | wc -l)
[ "$listed" = 6 ] || { echo "packaged dorvex-info listed $listed lines"; exit 1; }
echo "package test passed"
