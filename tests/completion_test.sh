#!/usr/bin/env bash
# The bash completion of dorvex-info: its commands, the values of an
# option, and the conference names of the base in the current directory or
# the one -C names, a name with a blank in it quoted for the shell.
set -euo pipefail
src=$1 build=$2
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
cp "$src"/examples/* "$base/"
PATH="$build:$PATH"
source "$src/doc/bash-completion/dorvex-info"
[ "$(complete -p dorvex-info)" = "complete -F _dorvex_info dorvex-info" ] || { echo "dorvex-info has no completion"; exit 1; }
fails=0
expect() {  # the words typed, the last one being completed; then "=" and the completions
  local words=() want=()
  while [ "$1" != = ]; do words+=("$1"); shift; done
  shift
  want=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _dorvex_info
  if [ "${COMPREPLY[*]-}" != "${want[*]-}" ]; then
    echo "completing '${words[*]}': got '${COMPREPLY[*]-}', want '${want[*]-}'"
    fails=1
  fi
}
cd "$base"
expect dorvex-info ex = export
expect dorvex-info "" = areas list show export serve
expect dorvex-info serve --max = --max-connections --max-per-address
expect dorvex-info serve --deleted "" = hide show
expect dorvex-info serve --listen 127.0.0.1:1119 --s = --stdio
expect dorvex-info --charset "" = cp437 cp850 cp866 iso-8859-1 auto auto:cp437 auto:cp850 auto:cp866 auto:iso-8859-1
expect dorvex-info export 1 --format "" = mbox jsonl maildir
expect dorvex-info show 1 0 -o = -old
expect dorvex-info list 1 --s = --since --subject
expect dorvex-info export 1 --format j = jsonl
expect dorvex-info --ch = --charset
expect dorvex-info list Ge = General
expect dorvex-info show 'Dorvex\ ' = 'Dorvex\ Support'
expect dorvex-info list General "" =
cd /
expect dorvex-info -C "$base" export S = Sysop
[ "$fails" = 0 ] && echo "completion test passed"
exit "$fails"
