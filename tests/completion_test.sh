#!/usr/bin/env bash
# The bash completion of dorvex-info: its commands, the values of an
# option, and the conference names of the base in the current directory or
# the one -C names, a name with a blank in it quoted for the shell. That of
# dorvex, dorvex3 and dorvex16: their options, the conference names of the
# base in the current directory (ignoring case), then folders.
set -euo pipefail
src=$1 build=$2
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
cp "$src"/examples/* "$base/"
PATH="$build:$PATH"
source "$src/doc/bash-completion/dorvex-info"
source "$src/doc/bash-completion/dorvex"
[ "$(complete -p dorvex-info)" = "complete -F _dorvex_info dorvex-info" ] || { echo "dorvex-info has no completion"; exit 1; }
for name in dorvex dorvex3 dorvex16; do
  [ "$(complete -p "$name")" = "complete -F _dorvex $name" ] || { echo "$name has no completion"; exit 1; }
done
fails=0
expect() {  # the words typed, the last one being completed; then "=" and the completions
  local words=() want=()
  while [ "$1" != = ]; do words+=("$1"); shift; done
  shift
  want=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  local function
  read -r _ _ function _ <<<"$(complete -p "${words[0]}")"
  "$function"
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
expect dorvex-info serve --listen 127.0.0.1:1119 --s = --stdio --state
expect dorvex-info serve --tls = --tls-cert --tls-key
touch news.crt news.key
expect dorvex-info serve --tls-cert news.c = news.crt
expect dorvex-info serve --tls-cert news.crt --tls-key news.k = news.key
expect dorvex-info --tls-key news.key l = list
rm news.crt news.key
expect dorvex-info --charset "" = cp437 cp850 cp866 iso-8859-1 cp852 cp865 cp1250 cp1251 cp1252 koi8-r koi8-u iso-8859-2 iso-8859-5 iso-8859-15 utf-8 auto auto:cp437 auto:cp850 auto:cp866 auto:iso-8859-1
expect dorvex-info export 1 --format "" = mbox jsonl maildir
expect dorvex-info show 1 0 -o = -old
expect dorvex-info list 1 --s = --since --subject
expect dorvex-info export 1 --format j = jsonl
expect dorvex-info --ch = --charset
expect dorvex-info list Ge = General
expect dorvex-info show 'Dorvex\ ' = 'Dorvex\ Support'
expect dorvex-info list General "" =
expect dorvex-info list ge = General
expect dorvex-info list "'dorvex " = 'Dorvex Support'
mkdir "$base/outbound"
expect dorvex3 - = -n -r -h -i -k -B -D -old -e
expect dorvex16 -o = -old
expect dorvex "" = Netmail General 'Dorvex\ Support' Sysop
expect dorvex3 -n -k ge = General
expect dorvex3 'dorvex\ ' = 'Dorvex\ Support'
expect dorvex3 "'Dorvex S" = 'Dorvex Support'
expect dorvex3 -i 1 -B out = outbound
expect dorvex-info serve --state out = outbound
cd /
expect dorvex-info -C "$base" export S = Sysop
expect dorvex3 G =
# The exporters' completion alone, as bash-completion loads it by the
# name typed, finds dorvex-info's beside it.
alone=$(cd "$base" && bash --norc --noprofile -c 'source "$1/completions/dorvex3"
  COMP_WORDS=(dorvex3 -n ge); COMP_CWORD=2; _dorvex; printf "%s\n" "${COMPREPLY[@]}"' _ "$build")
[ "$alone" = General ] || { echo "the completion of dorvex3 alone gave '$alone', want 'General'"; fails=1; }

# And as a user meets it: an interactive bash on a terminal, Tab pressed
# after the words, then the line run with printf in front of it, which
# shows each word as the shell took it. A base beside the sample holds a
# name in code page 437, shown (and completed) in UTF-8.
other=$base/other
mkdir "$other"
python3 - "$other/confcfg4.dat" <<'PY'
import struct, sys
names = [b"\x8erger Talk", b"Caf\x82 Corner"]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<I", len(names) - 1) + bytes(12))
    for n in names:
        f.write(bytes(6) + n + bytes(120 - len(n)) + bytes(156))
PY
python3 - "$src/doc/bash-completion/dorvex-info" "$base" <<'PY' || fails=1
import os, pty, select, signal, sys, time
completion, base = sys.argv[1], sys.argv[2]
cases = [  # typed before Tab, the words the line then has
    ("list 'Dorvex ", ["list", "Dorvex Support"]),
    ("list \"dorv", ["list", "Dorvex Support"]),
    ("show dorvex\\ s", ["show", "Dorvex Support"]),
    ("list ge", ["list", "General"]),
    ("-C other list '\u00e4rg", ["-C", "other", "list", "\u00c4rger Talk"]),
    ("-C other export c", ["-C", "other", "export", "Caf\u00e9 Corner"]),
]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(base)
    env = dict(os.environ, PS1="$ ", TERM="dumb", INPUTRC="/dev/null", LC_ALL="C.UTF-8", HISTFILE="/dev/null")
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
keys = "source '%s'\n" % completion
for i, (typed, _) in enumerate(cases):
    keys += "dorvex-info " + typed + "\t\x01printf '<%s>\\n' \n" + "echo END-%d\n" % i
keys += "exit\n"
os.write(fd, keys.encode())
seen = b""
deadline = time.monotonic() + 60  # a bound on a bash that never answers, not a measure
while time.monotonic() < deadline:
    r, _, _ = select.select([fd], [], [], 1)
    if not r:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
try:
    os.kill(pid, signal.SIGKILL)  # a bash left waiting for the end of a quote does not exit by itself
except ProcessLookupError:
    pass
os.waitpid(pid, 0)
out = seen.decode("utf-8", "replace").replace("\r", "")
failed = 0
for i, (typed, words) in enumerate(cases):
    # The printf's lines, just before the echo command of this case's END
    # line and the line itself.
    end = out.find("\nEND-%d\n" % i)
    lines = out[:end].split("\n")[:-1] if end >= 0 else []
    got = []
    while lines and lines[-1].startswith("<") and lines[-1].endswith(">"):
        got.insert(0, lines.pop()[1:-1])
    if got != ["dorvex-info"] + words:
        print("Tab after 'dorvex-info %s' gave the words %r, want %r" % (typed, got, ["dorvex-info"] + words))
        failed = 1
if failed:
    print(out)
sys.exit(failed)
PY
[ "$fails" = 0 ] && echo "completion test passed"
exit "$fails"
