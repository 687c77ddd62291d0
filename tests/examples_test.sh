#!/usr/bin/env bash
# The nightly job's examples, each run as it is run: the unit's ExecStart as
# systemd gives it to bash (its $$ and %I and its escapes undone, the
# environment of the environment file), and the cron script. A base or an
# outbound folder that is not there fails before the export runs; a dump
# that could not be written fails after it, with its line where the job's
# lines go; an export and a run that finds nothing new are success.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit=$src/doc/examples/dorvex-export@.service
cron=$src/doc/examples/dorvex-nightly

# The unit's command line for an instance, as systemd runs it: lines joined
# at their trailing backslash, "$$" as "$", the instance for %I, "\\" as
# "\", then split into words at the quotes.
line=$(sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$unit" | sed -n 's/^ExecStart=//p')
line=${line//'$$'/'$'}
line=${line//%I/General}
line=${line//'\\'/'\'}
eval "unit_command=($line)"
[ "${unit_command[0]}" = /bin/bash ] || { echo "the unit does not run bash: ${unit_command[0]}"; exit 1; }
grep -qx 'SuccessExitStatus=1' "$unit" || { echo "the unit counts another exit status than 1 as success"; exit 1; }
for key in DORVEX_BASE DORVEX_OUTBOUND; do
  grep -q "^$key=" "$src/doc/examples/dorvex-export.conf" || { echo "dorvex-export.conf does not set $key"; exit 1; }
done
# The programs of this build where the unit names /usr/bin, and on the path.
unit_command[2]=${unit_command[2]//\/usr\/bin\/dorvex3/$build\/dorvex3}
mkdir "$work/bin" && ln -s "$build/dorvex3" "$work/bin/dorvex3"

fails=0
# One case: the base and the outbound folder (relative to the case's folder);
# then the status the unit and the cron script exit with, and a line their
# output must hold and one it must not.
check() {
  local name=$1 base=$2 outbound=$3 unit_want=$4 cron_want=$5 has=$6 lacks=$7
  local dir=$work/$name status out
  mkdir -p "$dir/out" "$dir/out\\gone"
  # Twice when the case is a rerun; standard output and error are the journal's.
  for job in unit cron; do
    rm -rf "$dir/base" && mkdir "$dir/base" && cp "$src"/examples/* "$dir/base/"
    rm -rf "$dir/out"/* "$dir/log"
    local runs=1
    [ "$name" != rerun ] || runs=2
    for ((i = 0; i < runs; i++)); do
      status=0
      if [ $job = unit ]; then
        out=$(env -i PATH=/usr/bin:/bin DORVEX_BASE="$dir/$base" DORVEX_OUTBOUND="$dir/$outbound" "${unit_command[@]}" 2>&1) || status=$?
      else
        out=$(env -i PATH="$work/bin:/usr/bin:/bin" DORVEX_BASE="$dir/$base" DORVEX_OUTBOUND="$dir/$outbound" \
              DORVEX_LOG="$dir/log" "$cron" 2>&1) || status=$?
        [ ! -f "$dir/log" ] || out+=$'\n'$(cat "$dir/log")
      fi
    done
    local want=$unit_want
    [ $job = unit ] || want=$cron_want
    [ "$status" = "$want" ] || { echo "$name, $job: exit status $status, not $want; said: $out"; fails=1; }
    grep -q -- "$has" <<<"$out" || { echo "$name, $job: no line '$has' in: $out"; fails=1; }
    if [ -n "$lacks" ] && grep -q -- "$lacks" <<<"$out"; then echo "$name, $job: a line '$lacks' in: $out"; fails=1; fi
    if grep -q $'\r' <<<"$out"; then echo "$name, $job: a CR in the lines"; fails=1; fi
  done
}
#     case       base        outbound    unit cron  has                          lacks
check export     base        out         0    0     "3 messages processed"       "Can't"
check rerun      base        out         1    0     "No messages processed"      "Can't"
check no-base    gone        out         2    2     "gone is no folder"          "Begin"
check no-out     base        gone        2    2     "gone is no folder"          "Begin"
check cant-write base        'out\gone'  2    2     "^\(.* \)\?Can't create"     ""
# The cron log's lines carry their time.
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Dorvex v1.0a Begin$' "$work/export/log" ||
  { echo "the cron log's lines have no timestamp:"; cat "$work/export/log"; fails=1; }
[ "$fails" = 0 ] && echo "examples test passed"
exit "$fails"
