#!/usr/bin/env bash
# The build targets and the package list: only the README's two commands
# install packages, every other target checks; tools/install-deps --check
# names what is missing and never runs apt-get; installing is one line
# that names the packages, apt-get's own output kept for a failure; the
# parallel jobs follow JOBS, else make -jN.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "$*"; fails=1; }

# A machine that lacks strace: dpkg-query and apt-get stand-ins that note
# their calls; id says root, so that apt-get would be run.
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
pkg=$(eval echo \${$#})
[ "$pkg" = strace ] && exit 1
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$APT_CALLS"
echo "Reading package lists... (apt-get's own output)"
[ -z "${APT_FAILS:-}" ] || exit 100
STUB
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work/bin"/*
export APT_CALLS=$work/apt-calls
deps() { PATH="$work/bin:$PATH" "$src/tools/install-deps" "$@"; }

status=0; out=$(deps --check package 2>&1) || status=$?
[ "$status" = 1 ] || fail "install-deps --check: exit status $status, not 1"
grep -q 'missing packages: strace' <<<"$out" || fail "install-deps --check does not name strace: $out"
[ ! -e "$APT_CALLS" ] || fail "install-deps --check ran apt-get: $(cat "$APT_CALLS")"

status=0; out=$(deps test 2>&1) || status=$?
[ "$status" = 0 ] || fail "install-deps: exit status $status: $out"
[ "$out" = "install-deps: installing strace" ] || fail "install-deps says more than what it installs: $out"
grep -q 'install .*strace' "$APT_CALLS" || fail "install-deps did not install strace"
status=0; out=$(APT_FAILS=1 deps test 2>&1) || status=$?
[ "$status" = 1 ] && grep -q "apt-get's own output" <<<"$out" || fail "a failed apt-get is not shown: $status: $out"

# What each target runs (make -n): the check, or for test and demo the install.
# The make of this test alone, not that of a make that runs it.
recipe() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u JOBS make -s -C "$src" -n "$@" 2>&1; }
for target in package windows bench fuzz install release-check asan-test windows-test reproducible-check; do
  r=$(recipe "$target")
  grep -q 'tools/install-deps --check' <<<"$r" || fail "make $target does not check its packages"
  ! grep -E 'tools/install-deps (demo|test|package|ci)' <<<"$r" >/dev/null || fail "make $target installs packages"
done
for target in test demo; do
  grep -qE "tools/install-deps $target" <<<"$(recipe "$target")" || fail "make $target does not install what it needs"
done
# The jobs: JOBS, else make's -jN.
grep -q 'cmake --build build -j 3$' <<<"$(recipe -j3 build)" || fail "make -j3 does not build with 3 jobs"
grep -q 'cmake --build build -j 5$' <<<"$(recipe -j3 build JOBS=5)" || fail "JOBS=5 is not followed"
grep -q -- "--output-on-failure -j 2$" <<<"$(recipe -j2 test)" || fail "make -j2 test does not run ctest with 2 jobs"
[ "$fails" = 0 ] && echo "build targets test passed"
exit "$fails"
