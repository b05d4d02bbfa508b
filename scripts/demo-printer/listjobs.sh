#!/bin/sh
# The demo printer's queue listing, in the layout of CUPS's lpq.
# Usage: listjobs.sh JOBS_DIR
set -eu
jobs=$1
echo "Rank    Owner   Job     File(s)                         Total Size"
rank=0
for path in "$jobs"/*-*; do
  [ -f "$path" ] || continue
  rank=$((rank + 1))
  name=${path##*/}
  echo "${rank}th ${name#*-} ${name%%-*} $name $(stat -c %s -- "$path") bytes"
done
