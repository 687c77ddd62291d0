#!/usr/bin/env bash
# The bash completion of the exporters, as installed for all three names:
# the options, the conference names of the base in the current directory
# (ignoring case, a name with a blank in it quoted for the shell), then
# folders for the output directory.
set -euo pipefail
src=$1 build=$2
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
cp "$src"/examples/* "$base/"
mkdir "$base/outbound" "$base/old"
PATH="$build:$PATH"
fails=0
for name in dorvex dorvex3 dorvex16; do
  complete -r 2>/dev/null || true
  source "$build/completions/$name"
  [ "$(complete -p "$name")" = "complete -F _dorvex $name" ] || { echo "$name has no completion"; fails=1; }
done
expect() {  # the words typed, the last one being completed; then "=" and the completions
  local words=() want=()
  while [ "$1" != = ]; do words+=("$1"); shift; done
  shift
  want=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _dorvex
  # In any order: bash sorts them when it shows them.
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  if [ "$got" != "$(printf '%s\n' "${want[@]}" | sort)" ]; then
    echo "completing '${words[*]}': got '${COMPREPLY[*]-}', want '${want[*]-}'"
    fails=1
  fi
}
cd "$base"
expect dorvex3 - = -n -r -h -i -k -B -D -old -e
expect dorvex16 -o = -old
expect dorvex "" = Netmail General 'Dorvex\ Support' Sysop
expect dorvex3 -n -k ge = General
expect dorvex3 'dorvex\ ' = 'Dorvex\ Support'
expect dorvex3 "'Dorvex S" = 'Dorvex\ Support'
expect dorvex3 General o = old outbound
expect dorvex3 -i 1 -B out = outbound
cd /
expect dorvex3 G =
[ "$fails" = 0 ] && echo "exporter completion test passed"
exit "$fails"
