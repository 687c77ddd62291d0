#!/bin/sh
# Counts the system calls of one dorvex3 run over 2000 messages, per
# message taken for export.
set -eu
build=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/out"
"$build/tools/bench/make_bench_area" "$dir" 2000
cd "$dir"
strace -f -c -o strace.txt "$build/dorvex3" 1 out > run.txt
taken=$(sed -n 's/^\([0-9]*\) messages processed.*/\1/p' run.txt)
total=$(awk '$NF == "total" { print $4 }' strace.txt)
echo "system calls: $total for $taken messages taken ($(awk "BEGIN { printf \"%.2f\", $total / $taken }") per message)"
grep -E "^ *[0-9]" strace.txt | sort -k4 -n -r | head -n 12
